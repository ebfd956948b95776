package org.apache.hadoop.fs.kivfs.object.kiv.demo;

import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeDeleteOptions;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/**
 * Walks one object and one folder through the native client against an object store: write,
 * read back with a CRC-64 check, list, rename the folder and delete it. Each step prints its time.
 *
 * <p>Arguments: endpoint (for example "http://localhost:9000"), region, bucket, access key, secret
 * key, and optionally the backend type ("orvane-kiv", the default, or "dravik-kiv").
 */
public final class KivDemo {
  private KivDemo() {}

  /** One step of the demo: what it does and how it reports its outcome. */
  @FunctionalInterface
  private interface Step {
    String run() throws Exception;
  }

  private static void step(String title, Step step) throws Exception {
    long started = System.nanoTime();
    String outcome = step.run();
    double millis = (System.nanoTime() - started) / 1e6;
    System.out.printf("%-44s %9.1f ms  %s%n", title, millis, outcome);
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 5 && args.length != 6) {
      System.err.println("usage: KivDemo ENDPOINT REGION BUCKET ACCESS_KEY SECRET_KEY [BACKEND]");
      System.exit(2);
    }
    String bucket = args[2];
    NativeKivClientConfig config =
        new NativeKivClientConfig()
            .setBackendType(args.length == 6 ? args[5] : "orvane-kiv")
            .setEndpoint(args[0])
            .setRegion(args[1])
            .setAuthMode("AKSK")
            .setAccessKey(args[3])
            .setSecretKey(args[4])
            .setEnableCrc(true)
            .setRequestTimeoutMs(30_000)
            .setConnectionTimeoutMs(5_000);

    long[] handle = new long[1];
    step("create client", () -> {
      handle[0] = NativeKivClient.createV2(config);
      return "handle " + handle[0];
    });
    long h = handle[0];
    try {
      byte[] data = new byte[4 * 1024 * 1024 + 17];
      for (int i = 0; i < data.length; i++) {
        data[i] = (byte) (i * 31 + (i >>> 11));
      }
      String expectedCrc = Long.toUnsignedString(Crc64.of(data));
      String key = "demo/folder/object.bin";
      // Batches of 100 keys, throttled keys tried 3 more times a second apart.
      NativeDeleteOptions deleteOptions =
          new NativeDeleteOptions(100, 3, 1000L, 1000, new String[] {"SlowDown"});

      step("put " + key + " (" + data.length + " bytes)", () -> {
        HashMap<String, Object> put =
            NativeKivClient.putObject(h, bucket, key, data, "application/octet-stream", null, false);
        return check("crc64 " + put.get("crc64"), expectedCrc.equals(put.get("crc64")));
      });
      step("write two more objects under demo/folder/", () -> {
        byte[] small = "hello".getBytes(StandardCharsets.UTF_8);
        NativeKivClient.putObject(h, bucket, "demo/folder/a.txt", small, null, null, false);
        NativeKivClient.putObject(h, bucket, "demo/folder/sub/b.txt", small, null, null, false);
        return "ok";
      });
      step("read it back whole and check CRC-64", () -> {
        byte[] back = NativeKivClient.readObjectRange(h, bucket, key, 0, data.length);
        String crc = Long.toUnsignedString(Crc64.of(back));
        return check(back.length + " bytes, crc64 " + crc,
            back.length == data.length && crc.equals(expectedCrc));
      });
      step("read a range from offset 1000", () -> {
        byte[] part = NativeKivClient.readObjectRange(h, bucket, key, 1000, 64);
        boolean same = part.length == 64;
        for (int i = 0; same && i < 64; i++) {
          same = part[i] == data[1000 + i];
        }
        return check(part.length + " bytes match", same);
      });
      step("list demo/folder/ with delimiter", () -> describeListing(
          NativeKivClient.listObjects(h, bucket, "demo/folder/", 1000, "/", null, null)));
      step("rename demo/folder/ to demo/renamed/", () -> {
        NativeKivClient.renamePath(
            h, bucket, "demo/folder/", bucket, "demo/renamed/", true, false, false, true, deleteOptions);
        return describeListing(
            NativeKivClient.listObjects(h, bucket, "demo/renamed/", 1000, null, null, null));
      });
      step("delete demo/renamed/ recursively", () -> {
        NativeKivClient.deleteFolder(h, bucket, "demo/renamed/", true, deleteOptions);
        return describeListing(
            NativeKivClient.listObjects(h, bucket, "demo/", 1000, null, null, null));
      });
    } finally {
      step("close and destroy client", () -> {
        NativeKivClient.close(h);
        NativeKivClient.destroy(h);
        return "ok";
      });
    }
  }

  private static String check(String outcome, boolean good) {
    if (!good) {
      throw new IllegalStateException("check failed: " + outcome);
    }
    return outcome;
  }

  private static String describeListing(Map<String, Object> listing) {
    StringBuilder out = new StringBuilder();
    Object objects = listing.get("objects");
    if (objects instanceof List<?> list) {
      out.append(list.size()).append(" objects");
      for (Object entry : list) {
        if (entry instanceof Map<?, ?> object) {
          out.append(' ').append(object.get("key"));
        }
      }
    }
    Object prefixes = listing.get("commonPrefixes");
    if (prefixes instanceof List<?> list && !list.isEmpty()) {
      out.append("; prefixes");
      for (Object entry : list) {
        out.append(' ').append(entry instanceof Map<?, ?> prefix ? prefix.get("prefix") : entry);
      }
    }
    return out.toString();
  }

  /** CRC-64/XZ (ECMA-182 polynomial, reflected, all ones in and out), as the store computes it. */
  static final class Crc64 {
    private static final long[] TABLE = new long[256];

    static {
      for (int n = 0; n < 256; n++) {
        long c = n;
        for (int k = 0; k < 8; k++) {
          c = (c & 1) != 0 ? (c >>> 1) ^ 0xC96C5795D7870F42L : c >>> 1;
        }
        TABLE[n] = c;
      }
    }

    private Crc64() {}

    static long of(byte[] data) {
      long crc = -1L;
      for (byte b : data) {
        crc = TABLE[(int) ((crc ^ b) & 0xFF)] ^ (crc >>> 8);
      }
      return ~crc;
    }
  }
}
