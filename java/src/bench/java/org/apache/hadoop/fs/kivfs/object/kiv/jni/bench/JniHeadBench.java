package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicReference;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/**
 * headObject through JNI against a running emulator: per-call latency from one thread on a
 * kept-alive connection, then calls per second from a number of threads on one client. Prints
 * "name value" lines for bench/jni_bench.sh.
 *
 * <p>usage: JniHeadBench ENDPOINT REGION ACCESS_KEY SECRET_KEY BUCKET KEY CALLS THREADS
 */
public final class JniHeadBench {
  private JniHeadBench() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 8) {
      System.err.println("usage: JniHeadBench ENDPOINT REGION AK SK BUCKET KEY CALLS THREADS");
      System.exit(2);
    }
    String bucket = args[4];
    String key = args[5];
    int calls = Integer.parseInt(args[6]);
    int threads = Integer.parseInt(args[7]);
    NativeKivClientConfig config = BenchSupport.emulatorClient(args)
        .setMaxRetryCount(0)
        .setConnectionTimeoutMs(2_000)
        .setRequestTimeoutMs(10_000);
    long handle = NativeKivClient.createV2(config);
    try {
      for (int i = 0; i < Math.min(calls, 2_000); i++) NativeKivClient.headObject(handle, bucket, key);

      long[] each = new long[calls];
      long cpuStart = BenchSupport.processCpuNanos();
      long start = System.nanoTime();
      for (int i = 0; i < calls; i++) {
        long t0 = System.nanoTime();
        NativeKivClient.headObject(handle, bucket, key);
        each[i] = System.nanoTime() - t0;
      }
      long wall = System.nanoTime() - start;
      long cpu = BenchSupport.processCpuNanos() - cpuStart;
      Arrays.sort(each);
      System.out.printf("jni_single_mean_us %.2f%n", wall / 1e3 / calls);
      System.out.printf("jni_single_p50_us %.2f%n", each[calls / 2] / 1e3);
      System.out.printf("jni_single_p99_us %.2f%n", each[(int) (calls * 0.99)] / 1e3);
      System.out.printf("jni_single_cpu_us %.2f%n", cpu / 1e3 / calls);

      int perThread = Math.max(1, calls / threads) * 4;
      CountDownLatch go = new CountDownLatch(1);
      AtomicReference<Throwable> failure = new AtomicReference<>();
      List<Thread> workers = new ArrayList<>();
      for (int t = 0; t < threads; t++) {
        Thread worker = new Thread(() -> {
          try {
            go.await();
            for (int i = 0; i < perThread; i++) NativeKivClient.headObject(handle, bucket, key);
          } catch (Throwable e) {
            failure.compareAndSet(null, e);
          }
        });
        worker.start();
        workers.add(worker);
      }
      long parallelStart = System.nanoTime();
      go.countDown();
      for (Thread worker : workers) worker.join();
      long parallelWall = System.nanoTime() - parallelStart;
      if (failure.get() != null) throw new IllegalStateException(failure.get());
      System.out.printf("jni_parallel_threads %d%n", threads);
      System.out.printf("jni_parallel_calls %d%n", (long) perThread * threads);
      System.out.printf("jni_parallel_calls_per_s %.0f%n",
          (double) perThread * threads / (parallelWall / 1e9));
    } finally {
      NativeKivClient.destroy(handle);
    }
  }
}
