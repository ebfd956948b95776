package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/**
 * Read streams through JNI against a running emulator: the whole large object read in order
 * with readStreamInto, the time to the first MiB of a small object, and 1 MiB reads at random
 * offsets. Prints "name value" lines for bench/read_bench.sh.
 *
 * <p>usage: ReadStreamBench ENDPOINT REGION AK SK BUCKET BIG_KEY SMALL_KEY READ_SIZE RANDOM_READS
 * PHASE, PHASE one of "sequential", "small" and "random" (each run alone, so that the driver
 * can measure what the emulator sent during it)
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
        .setRequestTimeoutMs(60_000);
    long handle = NativeKivClient.createV2(config);
    try {
      byte[] buffer = new byte[readSize];
      // Sequential: warm once with the small object, then the large one in order.
      long small = NativeKivClient.openReadStream(handle, bucket, args[6], null, false, 0, false,
          0, true, false, false, 0);
      NativeKivClient.readStreamInto(small, 0, buffer, 0, Math.min(readSize, 1 << 20), false);
      NativeKivClient.closeReadStream(small);

      if (phase.equals("sequential")) sequential(handle, bucket, args[5], buffer);
      if (phase.equals("small")) small(handle, bucket, args[6], buffer);
      if (phase.equals("random")) random(handle, bucket, args[5], buffer, randomReads);
    } finally {
      NativeKivClient.destroy(handle);
    }
  }

  private static void sequential(long handle, String bucket, String key, byte[] buffer) {
      int readSize = buffer.length;
      long cpu0 = BenchSupport.processCpuNanos();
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
      long cpu1 = BenchSupport.processCpuNanos();
      System.out.println("sequential_bytes " + total);
      System.out.println("sequential_s " + (t1 - t0) / 1e9);
      System.out.println("sequential_cpu_s " + (cpu1 - cpu0) / 1e9);
  }

  private static void small(long handle, String bucket, String key, byte[] buffer) {
      int readSize = buffer.length;

      // First byte of a 1 MiB object: open, read the first MiB, close.
      int rounds = 50;
      long f0 = System.nanoTime();
      for (int i = 0; i < rounds; i++) {
        long s = NativeKivClient.openReadStream(handle, bucket, key, null, false, 0, false, 0,
            true, false, false, 0);
        NativeKivClient.readStreamInto(s, 0, buffer, 0, Math.min(readSize, 1 << 20), false);
        NativeKivClient.closeReadStream(s);
      }
      System.out.println("small_read_s " + (System.nanoTime() - f0) / 1e9 / rounds);
  }

  private static void random(long handle, String bucket, String key, byte[] buffer, int randomReads) {
      HashMapSize size = new HashMapSize(NativeKivClient.headObject(handle, bucket, key));
      long total = size.value;

      // Random 1 MiB reads on one stream: bytes returned (the emulator counts what it sent).
      java.util.Random random = new java.util.Random(7);
      long s = NativeKivClient.openReadStream(handle, bucket, key, null, false, 0, false, 0,
          true, false, false, 0);
      long returned = 0;
      for (int i = 0; i < randomReads; i++) {
        long offset = (long) (random.nextDouble() * (total - (1 << 20)));
        returned += NativeKivClient.readStreamInto(s, offset, buffer, 0, 1 << 20, false);
      }
      NativeKivClient.closeReadStream(s);
      System.out.println("random_returned_bytes " + returned);
  }

  /** The "size" of a head result. */
  private record HashMapSize(long value) {
    HashMapSize(java.util.HashMap<String, Object> head) {
      this((Long) head.get("size"));
    }
  }
}
