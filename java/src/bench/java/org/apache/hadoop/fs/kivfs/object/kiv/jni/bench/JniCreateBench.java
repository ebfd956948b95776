package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import java.util.Arrays;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/**
 * createV2 and destroy of one client, over and over, for one endpoint: the cost a job pays per
 * client. Prints "name value" lines for bench/create_bench.sh.
 *
 * <p>usage: JniCreateBench ENDPOINT REGION CLIENTS
 */
public final class JniCreateBench {
  private JniCreateBench() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.err.println("usage: JniCreateBench ENDPOINT REGION CLIENTS");
      System.exit(2);
    }
    int clients = Integer.parseInt(args[2]);
    NativeKivClientConfig config = new NativeKivClientConfig()
        .setBackendType("orvane-kiv")
        .setEndpoint(args[0])
        .setRegion(args[1])
        .setAuthMode("AKSK")
        .setAccessKey("bench-access-key")
        .setSecretKey("bench-secret-key");
    long[] each = new long[clients];
    for (int i = 0; i < clients; i++) {
      long t0 = System.nanoTime();
      long handle = NativeKivClient.createV2(config);
      each[i] = System.nanoTime() - t0;
      NativeKivClient.destroy(handle);
    }
    long first = each[0];
    Arrays.sort(each);
    System.out.printf("create_first_ms %.3f%n", first / 1e6);
    System.out.printf("create_p50_ms %.3f%n", each[clients / 2] / 1e6);
    System.out.printf("create_p90_ms %.3f%n", each[(int) (clients * 0.9)] / 1e6);
  }
}
