package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HashMap;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * How a write stream ends when Java ends it more than once at the same time (a finish, a close and
 * an abort released together: exactly one of them owns the stream), and the staging folders a
 * stream refuses to open with.
 */
class E2eWriteStreamEndingsTest {
  private static final String FNS = "wends";
  private static final int PART = 256 * 1024;
  private static final String NOT_FOUND = "write stream handle not found";
  private static final Set<String> FINISH_REFUSALS = Set.of("finish on closed object writer",
      "finish on use_append or created object writer", NOT_FOUND);
  private static KivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(FNS + ":fns");
    client = TestClients.create(E2eSupport.config(emulator).setPartSize(PART)
        .setMaxUploadPartTasks(4));
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  private static long h() {
    return client.handle();
  }

  /** What one call gave: its value, or the exception it raised. */
  private record Outcome<T>(T value, NativeKivException failure) {}

  private interface Call<T> {
    T run();
  }

  private static <T> Future<Outcome<T>> released(ExecutorService pool, CyclicBarrier barrier,
      Call<T> call) {
    return pool.submit(() -> {
      barrier.await(30, TimeUnit.SECONDS);
      try {
        return new Outcome<>(call.run(), null);
      } catch (NativeKivException e) {
        return new Outcome<T>(null, e);
      }
    });
  }

  /** One round: its key, its name for messages, and a stream with the round's bytes written. */
  private interface Round {
    void run(String key, String where, long stream, ExecutorService pool, CyclicBarrier barrier)
        throws Exception;
  }

  /** 30 rounds, each on a stream of its own, whose calls `parties` threads release together. */
  private static void rounds(String prefix, int parties, byte[] bytes, Round round)
      throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(parties);
    try {
      for (int i = 0; i < 30; i++) {
        String key = prefix + i;
        long stream = NativeKivClient.openPutStream(h(), FNS, key, null, null, false);
        assertEquals(bytes.length, NativeKivClient.writeStream(stream, bytes, 0, bytes.length));
        round.run(key, "round " + i, stream, pool, new CyclicBarrier(parties));
      }
    } finally {
      pool.shutdownNow();
    }
  }

  private static Future<Outcome<byte[]>> finishing(ExecutorService pool, CyclicBarrier barrier,
      long stream) {
    return released(pool, barrier, () -> NativeKivClient.finishWriteStream(stream));
  }

  private static Future<Outcome<HashMap<String, Object>>> closing(ExecutorService pool,
      CyclicBarrier barrier, long stream) {
    return released(pool, barrier, () -> NativeKivClient.closeWriteStream(stream));
  }

  @Test
  void aFinishAndACloseReleasedTogetherHaveExactlyOneWinner() throws Exception {
    byte[] bytes = data(3 * PART + 5, 31);
    rounds("race/", 2, bytes, (key, where, stream, pool, barrier) -> {
      Future<Outcome<byte[]>> finishing = finishing(pool, barrier, stream);
      Future<Outcome<HashMap<String, Object>>> closing = closing(pool, barrier, stream);
      Outcome<byte[]> finished = finishing.get(60, TimeUnit.SECONDS);
      Outcome<HashMap<String, Object>> closed = closing.get(60, TimeUnit.SECONDS);
      assertNotEquals(finished.failure() == null, closed.failure() == null, where);
      if (finished.failure() == null) {
        // The close lost: it answers as a close after the finish does.
        assertNotNull(finished.value(), where);
        assertEquals(NOT_FOUND, closed.failure().getMessage(), where);
        E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), FNS, key));
        NativeKivClient.commitPendingUpload(h(), finished.value());
      } else {
        assertEquals((long) bytes.length, closed.value().get("offset"), where);
        // Refused while the close runs, after it created the object, or once it is gone.
        String message = finished.failure().getMessage();
        assertTrue(FINISH_REFUSALS.contains(message), where + ": " + message);
      }
      assertArrayEquals(bytes, E2eSupport.readAll(h(), FNS, key, 1 << 20), where);
      // Whoever won, the handle is gone.
      EntryFailures.assertLocalFailure(NOT_FOUND,
          () -> NativeKivClient.getWriteStreamStatus(stream));
    });
  }

  @Test
  void aFinishACloseAndAnAbortReleasedTogetherHaveExactlyOneWinner() throws Exception {
    byte[] bytes = data(3 * PART + 5, 37);
    rounds("three/", 3, bytes, (key, where, stream, pool, barrier) -> {
      Future<Outcome<byte[]>> finishing = finishing(pool, barrier, stream);
      Future<Outcome<HashMap<String, Object>>> closing = closing(pool, barrier, stream);
      Future<Outcome<Boolean>> aborting = released(pool, barrier, () -> {
        NativeKivClient.abortWriteStream(stream);
        return Boolean.TRUE;
      });
      Outcome<byte[]> finished = finishing.get(60, TimeUnit.SECONDS);
      Outcome<HashMap<String, Object>> closed = closing.get(60, TimeUnit.SECONDS);
      Outcome<Boolean> aborted = aborting.get(60, TimeUnit.SECONDS);
      int winners = (finished.failure() == null ? 1 : 0) + (closed.failure() == null ? 1 : 0)
          + (aborted.failure() == null ? 1 : 0);
      assertEquals(1, winners, where);
      // Every answer agrees with what the service holds.
      if (finished.failure() == null) {
        E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), FNS, key));
        NativeKivClient.commitPendingUpload(h(), finished.value());
        assertArrayEquals(bytes, E2eSupport.readAll(h(), FNS, key, 1 << 20), where);
      } else if (closed.failure() == null) {
        assertArrayEquals(bytes, E2eSupport.readAll(h(), FNS, key, 1 << 20), where);
      } else {
        E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), FNS, key));
      }
      assertEquals(List.of(),
          NativeKivClient.listMultipartUploads(h(), FNS, key, null, null, 100).get("uploads"),
          where);
      EntryFailures.assertLocalFailure(NOT_FOUND,
          () -> NativeKivClient.getWriteStreamStatus(stream));
    });
  }

  @Test
  void blankOrNulStagingFoldersAreRefused() {
    long withResources = NativeKivClient.createV2WithWriteResources(
        E2eSupport.config(emulator).setPartSize(PART), 0, 3, 2, 4L * PART);
    try {
      // Blank after trimming Unicode white space, not only ASCII.
      List<String> refused = List.of("", "   ", "\t\n", "\u00a0", "\u3000", " \u2028\u00a0\u3000 ",
          "\u1680\u2003\u202f\u205f\u0085", "tmp\u0000dir");
      for (String folder : refused) {
        EntryFailures.assertLocalFailure("tempDirectory must be a nonblank filesystem path",
            () -> NativeKivClient.openPutStreamWithTempDirectory(withResources, FNS, "k",
                new NativeWriteOptions(), folder));
      }
      // A null folder opens the stream without one.
      long stream = NativeKivClient.openPutStreamWithTempDirectory(withResources, FNS,
          "no-folder", new NativeWriteOptions(), null);
      NativeKivClient.abortWriteStream(stream);
    } finally {
      NativeKivClient.destroy(withResources);
    }
  }
}
