package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

/** Many Java threads on one client, and clients made and destroyed from many threads at once. */
class ClientConcurrencyTest {
  private static final int THREADS = 16;

  /** Runs `task` on THREADS threads released together; returns their results. */
  private static <T> List<T> together(Callable<T> task) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(THREADS);
    try {
      CountDownLatch start = new CountDownLatch(1);
      List<Future<T>> futures = new ArrayList<>();
      for (int i = 0; i < THREADS; i++) {
        futures.add(pool.submit(() -> {
          start.await();
          return task.call();
        }));
      }
      start.countDown();
      List<T> results = new ArrayList<>();
      for (Future<T> future : futures) results.add(future.get(120, TimeUnit.SECONDS));
      return results;
    } finally {
      pool.shutdownNow();
    }
  }

  /** Only a NativeKivException may come out of a call that reaches the core. */
  private static void expectNativeFailure(Runnable call) {
    try {
      call.run();
    } catch (NativeKivException expected) {
      return;
    }
  }

  @Test
  void manyThreadsCallOneClient() throws Exception {
    try (TestClients.Client client = TestClients.createUnreachable()) {
      long h = client.handle();
      List<Integer> done = together(() -> {
        for (int i = 0; i < 3; i++) {
          expectNativeFailure(() -> NativeKivClient.headObject(h, "bucket", "key"));
          expectNativeFailure(
              () -> NativeKivClient.putObject(h, "bucket", "key", new byte[64], null, null, false));
          NativeKivClient.refreshCredential(h, "ak" + i, "sk" + i, i % 2 == 0 ? null : "t");
          assertArrayEquals(new byte[0], NativeKivClient.readObjectRange(h, "b", "k", 0, 0));
        }
        return 1;
      });
      assertEquals(THREADS, done.size());
    }
  }

  @Test
  void clientsMadeAndDestroyedFromManyThreadsGetDistinctHandles() throws Exception {
    List<Long> handles = together(() -> {
      long handle = NativeKivClient.createV2(TestClients.unreachableConfig());
      NativeKivClient.close(handle);
      NativeKivClient.destroy(handle);
      return handle;
    });
    Set<Long> distinct = new HashSet<>(handles);
    assertEquals(THREADS, distinct.size());
    for (long handle : handles) assertTrue(handle >= 1);
  }

  @Test
  void destroyWhileOtherThreadsUseTheClient() throws Exception {
    long h = NativeKivClient.createV2(TestClients.unreachableConfig());
    AtomicBoolean destroyed = new AtomicBoolean();
    CountDownLatch running = new CountDownLatch(THREADS);
    ExecutorService pool = Executors.newFixedThreadPool(THREADS);
    try {
      List<Future<Boolean>> futures = new ArrayList<>();
      for (int i = 0; i < THREADS; i++) {
        futures.add(pool.submit(() -> {
          running.countDown();
          boolean sawGone = false;
          while (!sawGone) {
            boolean after = destroyed.get();
            try {
              NativeKivClient.headObject(h, "bucket", "key");
            } catch (NativeKivException e) {
              sawGone = after && e.getMessage().equals(EntryFailures.HANDLE_NOT_FOUND);
            }
          }
          return true;
        }));
      }
      running.await();
      NativeKivClient.destroy(h);
      destroyed.set(true);
      for (Future<Boolean> future : futures) assertTrue(future.get(120, TimeUnit.SECONDS));
    } finally {
      pool.shutdownNow();
    }
  }
}
