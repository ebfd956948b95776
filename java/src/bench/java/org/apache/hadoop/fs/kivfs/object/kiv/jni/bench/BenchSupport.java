package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/** What the benchmark mains share: the process's CPU time and the client of the emulator. */
final class BenchSupport {
  private BenchSupport() {}

  /** CPU time of the whole process (all threads, the native runtime's included). */
  static long processCpuNanos() {
    java.lang.management.OperatingSystemMXBean os =
        java.lang.management.ManagementFactory.getOperatingSystemMXBean();
    if (os instanceof com.sun.management.OperatingSystemMXBean sun) {
      return sun.getProcessCpuTime();
    }
    return 0;
  }

  /**
   * A signed client with CRC-64 on, of the emulator that the first four arguments name:
   * ENDPOINT REGION ACCESS_KEY SECRET_KEY. The system property "bench.backend" names the
   * backend type ("orvane-kiv" when unset, or "dravik-kiv").
   */
  static NativeKivClientConfig emulatorClient(String[] args) {
    return new NativeKivClientConfig()
        .setBackendType(System.getProperty("bench.backend", "orvane-kiv"))
        .setEndpoint(args[0])
        .setRegion(args[1])
        .setAuthMode("AKSK")
        .setAccessKey(args[2])
        .setSecretKey(args[3])
        .setEnableCrc(true);
  }
}
