package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/**
 * Read streams through JNI against a running emulator: the whole large object read in order
 * with readStreamInto by a fresh client and then once more warm, with the process's CPU time
 * beside each, the time to the first MiB of a small object, and 1 MiB reads at random
 * offsets, and many streams reading their own slices of the large object at once, with the
 * process's peak resident memory. Prints "name value" lines for bench/read_bench.sh.
 *
 * <p>usage: ReadStreamBench ENDPOINT REGION AK SK BUCKET BIG_KEY SMALL_KEY READ_SIZE RANDOM_READS
 * PHASE, PHASE one of "sequential", "small", "random" and "many" (each run alone, so that the
 * driver can measure what the emulator was asked for during it)
 */
public final class ReadStreamBench {
  private ReadStreamBench() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 10) {
      System.err.println("usage: ReadStreamBench ENDPOINT REGION AK SK BUCKET BIG SMALL READ N PHASE");
      System.exit(2);
    }
    String bucket = args[4];
    int readSize = Integer.parseInt(args[7]);
    int randomReads = Integer.parseInt(args[8]);
    String phase = args[9];
    NativeKivClientConfig config = BenchSupport.emulatorClient(args)
        .setRequestTimeoutMs(60_000)
        // The client's read-ahead settings (0: their defaults), to show what they cap.
        .setMaxPrefetchTasks(Integer.getInteger("bench.maxPrefetchTasks", 0))
        .setSharedPrefetchTasks(Integer.getInteger("bench.sharedPrefetchTasks", 0))
        // Off only to measure what the CRC-64 check itself costs per GiB.
        .setEnableCrc(!Boolean.getBoolean("bench.noCrc"));
    long handle = NativeKivClient.createV2(config);
    try {
      byte[] buffer = new byte[readSize];
      if (phase.equals("sequential")) {
        // As a job meets it: a fresh client on its first object, then once more warm.
        sequential("sequential_cold", handle, bucket, args[5], buffer);
        sequential("sequential_warm", handle, bucket, args[5], buffer);
        return;
      }
      // The other phases start warm, after one small read.
      long small = NativeKivClient.openReadStream(handle, bucket, args[6], null, false, 0, false,
          0, true, false, false, 0);
      NativeKivClient.readStreamInto(small, 0, buffer, 0, Math.min(readSize, 1 << 20), false);
      NativeKivClient.closeReadStream(small);

      if (phase.equals("small")) small(handle, bucket, args[6], buffer);
      if (phase.equals("random")) random(handle, bucket, args[5], buffer, randomReads);
      if (phase.equals("many")) many(handle, bucket, args[5], Integer.getInteger("bench.streams", 64));
    } finally {
      NativeKivClient.destroy(handle);
    }
  }

  /**
   * The whole object read in order from offset 0 with readStreamInto into one reused array,
   * timed from the open to the close; the figures are printed under the name `name`.
   */
  private static void sequential(String name, long handle, String bucket, String key,
      byte[] buffer) throws java.io.IOException {
      int readSize = buffer.length;
      java.util.Map<String, Long> threads0 = threadCpuNanos();
      long proc0 = procCpuTicks();
      long t0 = System.nanoTime();
      long stream = NativeKivClient.openReadStream(handle, bucket, key, null, false, 0, false,
          0, true, false, false, 0);
      long total = 0;
      for (;;) {
        int n = NativeKivClient.readStreamInto(stream, total, buffer, 0, readSize, false);
        if (n == 0) break;
        total += n;
      }
      NativeKivClient.closeReadStream(stream);
      long t1 = System.nanoTime();
      long proc1 = procCpuTicks();
      java.util.Map<String, Long> threads1 = threadCpuNanos();
      System.out.println(name + "_bytes " + total);
      System.out.println(name + "_s " + (t1 - t0) / 1e9);
      System.out.println(name + "_cpu_s " + (double) (proc1 - proc0) / TICKS_PER_SECOND);
      // Where the CPU went: the reading thread, the client's workers, the JVM's own threads.
      long caller = 0;
      long workers = 0;
      long jvm = 0;
      int busyWorkers = 0;
      String self = "/" + selfTid();
      for (var e : threads1.entrySet()) {
        long spent = e.getValue() - threads0.getOrDefault(e.getKey(), 0L);
        if (e.getKey().endsWith(self)) {
          caller += spent;
        } else if (e.getKey().startsWith("kiv-worker")) {
          workers += spent;
          if (spent > 10_000_000L) busyWorkers++;
        } else {
          jvm += spent;
        }
      }
      System.out.println(name + "_cpu_caller_s " + caller / 1e9);
      System.out.println(name + "_cpu_workers_s " + workers / 1e9);
      System.out.println(name + "_cpu_jvm_s " + jvm / 1e9);
      System.out.println(name + "_busy_workers " + busyWorkers);
  }

  // The kernel's clock tick (USER_HZ), which /proc counts CPU time in: 100 on Linux.
  private static final long TICKS_PER_SECOND = 100;

  /**
   * User and system CPU ticks of the whole process so far, threads that ended included
   * (utime and stime of /proc/self/stat), as the kernel also accounts a curl process.
   */
  private static long procCpuTicks() throws java.io.IOException {
    String[] fields = BenchSupport.procStatFields();
    return Long.parseLong(fields[11]) + Long.parseLong(fields[12]);
  }

  /** CPU nanoseconds of every thread of the process, keyed "name/tid" (from /proc/self/task). */
  private static java.util.Map<String, Long> threadCpuNanos() {
    java.util.Map<String, Long> out = new java.util.HashMap<>();
    java.io.File[] tasks = new java.io.File("/proc/self/task").listFiles();
    if (tasks == null) return out;
    for (java.io.File task : tasks) {
      try {
        String name = java.nio.file.Files.readString(task.toPath().resolve("comm")).trim();
        String schedstat = java.nio.file.Files.readString(task.toPath().resolve("schedstat"));
        out.put(name + "/" + task.getName(), Long.parseLong(schedstat.trim().split("\\s+")[0]));
      } catch (java.io.IOException | RuntimeException gone) {
        // The thread ended meanwhile.
      }
    }
    return out;
  }

  /** The kernel's id of the calling thread. */
  private static String selfTid() {
    try {
      return java.nio.file.Path.of("/proc/thread-self").toRealPath().getFileName().toString();
    } catch (java.io.IOException e) {
      return "-";
    }
  }

  private static void small(long handle, String bucket, String key, byte[] buffer) {
      int readSize = buffer.length;

      // First byte of a 1 MiB object: open, read the first MiB, close.
      int rounds = 50;
      long open = 0;
      long read = 0;
      long f0 = System.nanoTime();
      for (int i = 0; i < rounds; i++) {
        long a = System.nanoTime();
        long s = NativeKivClient.openReadStream(handle, bucket, key, null, false, 0, false, 0,
            true, false, false, 0);
        long b = System.nanoTime();
        NativeKivClient.readStreamInto(s, 0, buffer, 0, Math.min(readSize, 1 << 20), false);
        long c = System.nanoTime();
        NativeKivClient.closeReadStream(s);
        open += b - a;
        read += c - b;
      }
      long all = System.nanoTime() - f0;
      System.out.println("small_read_s " + all / 1e9 / rounds);
      System.out.println("small_open_s " + open / 1e9 / rounds);
      System.out.println("small_first_read_s " + read / 1e9 / rounds);
      System.out.println("small_close_s " + (all - open - read) / 1e9 / rounds);
  }

  private static void random(long handle, String bucket, String key, byte[] buffer, int randomReads) {
      HashMapSize size = new HashMapSize(NativeKivClient.headObject(handle, bucket, key));
      long total = size.value;

      // Random 1 MiB reads on one stream: bytes returned (the emulator counts what it sent).
      // Opened the way a random-reading job opens it: openNow false, since its first read is
      // not at offset 0 and opening at once would fetch a first MiB it never reads; readFlag1
      // false, so each jump starts again from the 1 MiB window instead of the largest one;
      // readFlag2 false, as it does not step back over what it just read; readSize 0, the
      // client's largest window, which only reads that continue in order grow to.
      java.util.Random random = new java.util.Random(7);
      long s = NativeKivClient.openReadStream(handle, bucket, key, null, false, 0, false, 0,
          false, false, false, 0);
      long returned = 0;
      for (int i = 0; i < randomReads; i++) {
        long offset = (long) (random.nextDouble() * (total - (1 << 20)));
        returned += NativeKivClient.readStreamInto(s, offset, buffer, 0, 1 << 20, false);
      }
      NativeKivClient.closeReadStream(s);
      System.out.println("random_returned_bytes " + returned);
  }

  private static void many(long handle, String bucket, String key, int streams) throws Exception {
    long total = new HashMapSize(NativeKivClient.headObject(handle, bucket, key)).value;
    long slice = total / streams;
    long rssBefore = BenchSupport.statusKib("VmRSS:");
    java.util.concurrent.atomic.AtomicLong moved = new java.util.concurrent.atomic.AtomicLong();
    java.util.List<Throwable> failures =
        java.util.Collections.synchronizedList(new java.util.ArrayList<>());
    Thread[] threads = new Thread[streams];
    for (int i = 0; i < streams; i++) {
      long from = i * slice;
      threads[i] = new Thread(() -> {
        try {
          byte[] buffer = new byte[1 << 20];
          long s = NativeKivClient.openReadStream(handle, bucket, key, null, false, 0, false, 0,
              false, false, false, 0);
          for (long at = from; at < from + slice; ) {
            int n = NativeKivClient.readStreamInto(s, at, buffer, 0,
                (int) Math.min(buffer.length, from + slice - at), false);
            if (n == 0) break;
            at += n;
            moved.addAndGet(n);
          }
          NativeKivClient.closeReadStream(s);
        } catch (Throwable t) {
          failures.add(t);
        }
      });
    }
    long t0 = System.nanoTime();
    for (Thread t : threads) t.start();
    for (Thread t : threads) t.join();
    long t1 = System.nanoTime();
    if (!failures.isEmpty()) throw new IllegalStateException("a stream failed", failures.get(0));
    System.out.println("many_streams " + streams);
    System.out.println("many_bytes " + moved.get());
    System.out.println("many_s " + (t1 - t0) / 1e9);
    System.out.println("many_rss_before_kib " + rssBefore);
    System.out.println("many_peak_rss_kib " + BenchSupport.statusKib("VmHWM:"));
  }

  /** The "size" of a head result. */
  private record HashMapSize(long value) {
    HashMapSize(java.util.HashMap<String, Object> head) {
      this((Long) head.get("size"));
    }
  }
}
