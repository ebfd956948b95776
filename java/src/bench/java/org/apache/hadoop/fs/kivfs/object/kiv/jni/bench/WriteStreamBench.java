package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import java.util.Random;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeWriteOptions;

/**
 * Write streams through JNI against a running emulator: MIB mebibytes written with WRITE-byte
 * writeStream calls, 8 MiB parts, 4 part-upload tasks, CRC-64 on. Prints "name value" lines for
 * bench/write_bench.sh: wall seconds, the process's user and system CPU seconds and minor page
 * faults from /proc/self/stat (the JVM's own start excluded: counted from after the client is made),
 * calls per second over the whole stream and over the write calls alone (before the close waits for
 * the last uploads), and the peak resident set of the process. The system property "bench.clk_tck"
 * gives the clock ticks per second of /proc's CPU times (getconf CLK_TCK; 100 when unset).
 *
 * <p>With TEMP_DIR and QUOTA the stream runs on a client made with write resources and a write
 * quota of QUOTA bytes: its parts are staged in files under TEMP_DIR, or kept in memory when
 * TEMP_DIR is "-". PART sets the part size in bytes (8 MiB without it); a part as large as the
 * object makes the close one put, from the staged file or from memory, and the close's own wall
 * and CPU seconds are printed as well.
 *
 * <p>usage: WriteStreamBench ENDPOINT REGION ACCESS_KEY SECRET_KEY BUCKET KEY MIB WRITE [TEMP_DIR
 * QUOTA [PART]]
 */
public final class WriteStreamBench {
  private WriteStreamBench() {}

  /** Minor faults, user and system CPU ticks of this process: fields 10, 14 and 15 of its stat. */
  private static long[] procStat() throws Exception {
    String[] fields = BenchSupport.procStatFields();
    return new long[] {
      Long.parseLong(fields[7]), Long.parseLong(fields[11]), Long.parseLong(fields[12])
    };
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 8 && args.length != 10 && args.length != 11) {
      System.err.println("usage: WriteStreamBench ENDPOINT REGION AK SK BUCKET KEY MIB WRITE"
          + " [TEMP_DIR QUOTA [PART]]");
      System.exit(2);
    }
    long total = Long.parseLong(args[6]) << 20;
    int write = Integer.parseInt(args[7]);
    long part = args.length == 11 ? Long.parseLong(args[10]) : 8L << 20;
    NativeKivClientConfig config = BenchSupport.emulatorClient(args)
        .setPartSize(part)
        .setMaxUploadPartTasks(4)
        .setMaxRetryCount(0)
        .setConnectionTimeoutMs(2_000)
        .setRequestTimeoutMs(60_000);
    byte[] data = new byte[write];
    new Random(1).nextBytes(data);
    long rssBefore = BenchSupport.statusKib("VmHWM:");
    boolean quota = args.length >= 10;
    boolean staged = quota && !args[8].equals("-");
    long handle = quota
        ? NativeKivClient.createV2WithWriteResources(config, 0, 3, 0, Long.parseLong(args[9]))
        : NativeKivClient.createV2(config);
    try {
      long[] statStart = procStat();
      long start = System.nanoTime();
      long stream = staged
          ? NativeKivClient.openPutStreamWithTempDirectory(
              handle, args[4], args[5], new NativeWriteOptions(), args[8])
          : NativeKivClient.openPutStream(handle, args[4], args[5], null, null, false);
      long calls = 0;
      for (long written = 0; written < total; written += write) {
        NativeKivClient.writeStream(stream, data, 0, (int) Math.min(write, total - written));
        calls++;
      }
      long loop = System.nanoTime() - start;
      long[] statLoop = procStat();
      NativeKivClient.closeWriteStream(stream);
      long wall = System.nanoTime() - start;
      long[] statEnd = procStat();
      double tick = Double.parseDouble(System.getProperty("bench.clk_tck", "100"));
      double user = (statEnd[1] - statStart[1]) / tick;
      double system = (statEnd[2] - statStart[2]) / tick;
      System.out.println("close_wall_s " + (wall - loop) / 1e9);
      System.out.println(
          "close_cpu_s " + (statEnd[1] + statEnd[2] - statLoop[1] - statLoop[2]) / tick);
      System.out.println("wall_s " + wall / 1e9);
      System.out.println("cpu_s " + (user + system));
      System.out.println("cpu_user_s " + user);
      System.out.println("cpu_sys_s " + system);
      System.out.println("minor_faults " + (statEnd[0] - statStart[0]));
      System.out.println("calls " + calls);
      System.out.println("calls_per_s " + calls / (wall / 1e9));
      System.out.println("loop_calls_per_s " + calls / (loop / 1e9));
      System.out.println("rss_before_kib " + rssBefore);
      System.out.println("rss_peak_kib " + BenchSupport.statusKib("VmHWM:"));
    } finally {
      NativeKivClient.destroy(handle);
    }
  }
}
