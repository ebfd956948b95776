package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.util.Arrays;
import java.util.Map;

/**
 * Run in a child JVM whose environment a test chose (the environment of a JVM cannot change
 * while it runs): creates a "dravik-kiv" client from the "probe.*" system properties, writes an
 * object, reads it back and checks its bytes and CRC-64, then prints "PROBE OK" or the failure.
 * Properties: probe.bucket, probe.key, probe.region, probe.endpoint (empty: discovery),
 * probe.auth (AKSK, JOR_ACP, JOR_TO_AKSK), probe.ak, probe.sk, probe.jor (a token; empty: from
 * the environment), probe.service (the user service name), probe.qsn, probe.idc (also the name-service idc), probe.useQel, probe.calls
 * (how many put/get rounds, default 1).
 */
final class InternalClientProbe {
  private InternalClientProbe() {}

  public static void main(String[] args) {
    String bucket = System.getProperty("probe.bucket");
    String key = System.getProperty("probe.key", "probe-object");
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
    String jor = System.getProperty("probe.jor", "");
    if (!jor.isEmpty()) config.setJorToken(jor);
    String service = System.getProperty("probe.service", "");
    if (!service.isEmpty()) config.setUserServiceName(service);
    String qsn = System.getProperty("probe.qsn", "");
    if (!qsn.isEmpty()) config.setQsn(qsn);
    String idc = System.getProperty("probe.idc", "");
    if (!idc.isEmpty()) config.setIdc(idc).setQelIdc(idc);
    config.setUseQel(Boolean.parseBoolean(System.getProperty("probe.useQel", "false")));
    int calls = Integer.parseInt(System.getProperty("probe.calls", "1"));
    try {
      long handle = NativeKivClient.createV2(config);
      try {
        for (int i = 0; i < calls; i++) {
          byte[] data = E2eSupport.data(10_000 + i, i);
          Map<String, Object> put =
              NativeKivClient.putObject(handle, bucket, key, data, "", "", false);
          String crc = E2eSupport.unsigned(E2eSupport.crc64(data));
          byte[] back = NativeKivClient.readObjectRange(handle, bucket, key, 0, data.length + 1);
          if (!Arrays.equals(data, back)) throw new IllegalStateException("bytes differ");
          Object stored = put.get("crc64");
          if (stored != null && !stored.equals(crc)) {
            throw new IllegalStateException("crc64 " + stored + ", computed " + crc);
          }
        }
      } finally {
        NativeKivClient.destroy(handle);
      }
      System.out.println("PROBE OK");
    } catch (RuntimeException e) {
      System.out.println("PROBE FAILED " + e.getClass().getSimpleName() + ": " + e.getMessage());
    }
  }
}
