package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Map;

/**
 * Run in a child JVM whose environment a test chose (the environment of a JVM cannot change
 * while it runs): creates a "dravik-kiv" client from the "probe.*" system properties, then
 * answers one line per command read from standard input, "OK" or "FAILED <message>":
 * "round KEY" writes an object, reads it back and checks its bytes and CRC-64; "quit" ends.
 * Creation answers the same way first. Properties: probe.bucket, probe.region, probe.endpoint
 * (empty: the environment's addresses or discovery), probe.qsn (the service name discovery looks
 * up), probe.auth (AKSK, JOR_ACP, JOR_TO_AKSK), probe.ak, probe.sk, probe.jor (a token; empty:
 * from the environment), probe.service (the user service name), probe.idc (also the name-service
 * idc), probe.useQel.
 */
final class InternalClientProbe {
  private InternalClientProbe() {}

  static NativeKivClientConfig config() {
    NativeKivClientConfig config = new NativeKivClientConfig()
        .setBackendType("dravik-kiv")
        .setRegion(System.getProperty("probe.region"))
        .setAuthMode(System.getProperty("probe.auth", "AKSK"))
        .setAccessKey(System.getProperty("probe.ak", ""))
        .setSecretKey(System.getProperty("probe.sk", ""))
        .setEnableCrc(true)
        .setMaxRetryCount(3)
        .setConnectionTimeoutMs(2_000)
        .setRequestTimeoutMs(5_000);
    String endpoint = System.getProperty("probe.endpoint", "");
    if (!endpoint.isEmpty()) config.setEndpoint(endpoint);
    String qsn = System.getProperty("probe.qsn", "");
    if (!qsn.isEmpty()) config.setQsn(qsn);
    String jor = System.getProperty("probe.jor", "");
    if (!jor.isEmpty()) config.setJorToken(jor);
    String service = System.getProperty("probe.service", "");
    if (!service.isEmpty()) config.setUserServiceName(service);
    String idc = System.getProperty("probe.idc", "");
    if (!idc.isEmpty()) config.setIdc(idc).setQelIdc(idc);
    return config.setUseQel(Boolean.parseBoolean(System.getProperty("probe.useQel", "false")));
  }

  static void round(long handle, String bucket, String key) {
    byte[] data = E2eSupport.data(10_000 + key.length(), key.hashCode());
    Map<String, Object> put = NativeKivClient.putObject(handle, bucket, key, data, "", "", false);
    byte[] back = NativeKivClient.readObjectRange(handle, bucket, key, 0, data.length + 1);
    if (!Arrays.equals(data, back)) throw new IllegalStateException("bytes differ");
    String crc = E2eSupport.unsigned(E2eSupport.crc64(data));
    if (!crc.equals(put.get("crc64"))) {
      throw new IllegalStateException("crc64 " + put.get("crc64") + ", computed " + crc);
    }
  }

  private static String failure(RuntimeException e) {
    return "FAILED " + e.getClass().getSimpleName() + ": " + e.getMessage();
  }

  public static void main(String[] args) throws Exception {
    String bucket = System.getProperty("probe.bucket");
    long handle;
    try {
      handle = NativeKivClient.createV2(config());
      System.out.println("OK");
    } catch (RuntimeException e) {
      System.out.println(failure(e));
      return;
    }
    try {
      BufferedReader in =
          new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
      for (String line = in.readLine(); line != null && !line.equals("quit");
           line = in.readLine()) {
        String[] words = line.split(" ");
        try {
          if (words[0].equals("round") && words.length == 2) {
            round(handle, bucket, words[1]);
            System.out.println("OK");
          } else {
            System.out.println("FAILED unknown command " + line);
          }
        } catch (RuntimeException e) {
          System.out.println(failure(e));
        }
      }
    } finally {
      NativeKivClient.destroy(handle);
    }
  }
}
