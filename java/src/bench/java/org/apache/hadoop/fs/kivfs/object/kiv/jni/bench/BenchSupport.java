package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/**
 * What the benchmark mains share: the process's CPU time and memory, and the client of the
 * emulator.
 */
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
   * The fields of /proc/self/stat from the process state on: fields[0] is field 3 of proc(5),
   * so minor faults are fields[7], user and system ticks fields[11] and fields[12]. The command
   * name in parentheses may hold blanks, so the fields count from after it.
   */
  static String[] procStatFields() throws java.io.IOException {
    String stat = java.nio.file.Files.readString(java.nio.file.Path.of("/proc/self/stat"));
    return stat.substring(stat.lastIndexOf(')') + 2).trim().split("\\s+");
  }

  /** A "kB" line of /proc/self/status ("VmRSS:", "VmHWM:"), or -1 without one. */
  static long statusKib(String name) throws java.io.IOException {
    for (String line :
        java.nio.file.Files.readAllLines(java.nio.file.Path.of("/proc/self/status"))) {
      if (line.startsWith(name)) {
        return Long.parseLong(line.substring(name.length()).trim().split("\\s+")[0]);
      }
    }
    return -1;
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
