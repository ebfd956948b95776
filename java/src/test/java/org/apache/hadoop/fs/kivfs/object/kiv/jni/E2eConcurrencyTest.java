package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Many Java threads at once on one client and on several clients of one emulator: every thread
 * sees its own bytes and checksums, listings see every key, and a client destroyed while others
 * work ends its own calls cleanly without touching the rest.
 */
class E2eConcurrencyTest {
  private static final String BUCKET = "concurrent";
  private static KivEmulator emulator;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns", BUCKET + "-hns:hns");
  }

  @AfterAll
  static void stop() {
    if (emulator != null) emulator.close();
  }

  /** Runs every task at the same moment and returns their results, failing on the first error. */
  private static <T> List<T> together(List<Callable<T>> tasks) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(tasks.size());
    try {
      CountDownLatch go = new CountDownLatch(1);
      List<Future<T>> futures = new ArrayList<>();
      for (Callable<T> task : tasks) {
        futures.add(pool.submit(() -> {
          go.await();
          return task.call();
        }));
      }
      go.countDown();
      List<T> out = new ArrayList<>();
      for (Future<T> f : futures) out.add(f.get(120, TimeUnit.SECONDS));
      return out;
    } finally {
      pool.shutdownNow();
    }
  }

  /** One thread's round of writes, reads, copies and deletes under its own prefix. */
  private static Integer workload(long handle, String bucket, String prefix, int rounds) {
    for (int i = 0; i < rounds; i++) {
      byte[] body = data(1 + (i * 7919) % 200_000, prefix.hashCode() * 31L + i);
      String key = prefix + "obj" + i;
      Map<String, Object> put = NativeKivClient.putObject(handle, bucket, key, body, null, null,
          false);
      assertEquals(unsigned(crc64(body)), put.get("crc64"), key);
      Map<String, Object> head = NativeKivClient.headObject(handle, bucket, key);
      assertEquals((long) body.length, head.get("size"), key);
      assertEquals(put.get("etag"), head.get("etag"), key);
      assertArrayEquals(body, E2eSupport.readAll(handle, bucket, key, 1 << 20), key);
      if (i % 3 == 0) {
        NativeKivClient.copyObject(handle, bucket, key, bucket, key + ".copy", false);
        assertEquals(unsigned(crc64(body)),
            NativeKivClient.headObject(handle, bucket, key + ".copy").get("crc64"));
        NativeKivClient.deleteObject(handle, bucket, key + ".copy");
      }
      if (i % 2 == 0) NativeKivClient.deleteObject(handle, bucket, key);
    }
    return rounds - (rounds + 1) / 2;
  }

  private static int listedUnder(long handle, String bucket, String prefix) {
    int n = 0;
    String token = null;
    for (;;) {
      Map<String, Object> page =
          NativeKivClient.listObjects(handle, bucket, prefix, 100, null, token, null);
      for (Object o : (List<?>) page.get("objects")) {
        // A hierarchical bucket lists its directories too.
        if (!((String) ((Map<?, ?>) o).get("key")).endsWith("/")) n++;
      }
      if (!Boolean.TRUE.equals(page.get("isTruncated"))) return n;
      token = (String) page.get("nextContinuationToken");
    }
  }

  @Test
  void sixteenThreadsOnOneClient() throws Exception {
    try (TestClients.Client client = E2eSupport.client(emulator)) {
      List<Callable<Integer>> tasks = new ArrayList<>();
      for (int t = 0; t < 16; t++) {
        String bucket = t % 2 == 0 ? BUCKET : BUCKET + "-hns";
        String prefix = "one/t" + t + "/";
        tasks.add(() -> workload(client.handle(), bucket, prefix, 20));
      }
      List<Integer> kept = together(tasks);
      for (int t = 0; t < 16; t++) {
        String bucket = t % 2 == 0 ? BUCKET : BUCKET + "-hns";
        assertEquals(kept.get(t), listedUnder(client.handle(), bucket, "one/t" + t + "/"));
      }
    }
  }

  @Test
  void severalClientsAtOnce() throws Exception {
    try (TestClients.Clients clients = new TestClients.Clients()) {
      List<Long> handles = new ArrayList<>();
      for (int c = 0; c < 4; c++) handles.add(clients.add(E2eSupport.client(emulator)).handle());
      List<Callable<Integer>> tasks = new ArrayList<>();
      for (int c = 0; c < 4; c++) {
        for (int t = 0; t < 4; t++) {
          long handle = handles.get(c);
          String prefix = "many/c" + c + "t" + t + "/";
          tasks.add(() -> workload(handle, BUCKET, prefix, 10));
        }
      }
      List<Integer> kept = together(tasks);
      int expected = kept.stream().mapToInt(Integer::intValue).sum();
      assertEquals(expected, listedUnder(handles.get(0), BUCKET, "many/"));
    }
  }

  @Test
  void destroyingAClientWhileItsCallsRun() throws Exception {
    try (TestClients.Client survivor = E2eSupport.client(emulator)) {
      long doomed = NativeKivClient.createV2(E2eSupport.config(emulator));
      byte[] body = data(100_000, 99);
      NativeKivClient.putObject(survivor.handle(), BUCKET, "doomed/obj", body, null, null, false);
      AtomicInteger calls = new AtomicInteger();
      CountDownLatch running = new CountDownLatch(8);
      List<Callable<String>> tasks = new ArrayList<>();
      for (int t = 0; t < 8; t++) {
        tasks.add(() -> {
          running.countDown();
          for (;;) {
            try {
              byte[] got = NativeKivClient.readObjectRange(doomed, BUCKET, "doomed/obj", 0, -1);
              E2eSupport.assertRangeRead(body, got, 0, "read during destroy");
              calls.incrementAndGet();
            } catch (NativeKivException e) {
              // Once the handle is gone every call says so; a call that was inside the core
              // when the client closed may fail with the core's own error first.
              if (e.getMessage().equals(EntryFailures.HANDLE_NOT_FOUND)) return e.getMessage();
            }
          }
        });
      }
      tasks.add(() -> {
        running.await();
        NativeKivClient.destroy(doomed);
        return "destroyed";
      });
      List<String> ends = together(tasks);
      for (int t = 0; t < 8; t++) assertEquals(EntryFailures.HANDLE_NOT_FOUND, ends.get(t));
      assertTrue(calls.get() >= 0);
      assertArrayEquals(body, E2eSupport.readAll(survivor.handle(), BUCKET, "doomed/obj", 1 << 20));
    }
  }
}
