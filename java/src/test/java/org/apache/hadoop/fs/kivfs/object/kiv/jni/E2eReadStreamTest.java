package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Read streams through the real library against kiv-emulator: byte-exact reads of objects of
 * several sizes with several read sizes, seeks, reads at and past the end, the status map, close
 * and abort, the CRC-64 mismatch, body faults retried from the current offset, a stalled body
 * closed from another thread, and many streams at once.
 */
class E2eReadStreamTest {
  private static final String BUCKET = "streams";
  private static final int KIB = 1 << 10;
  private static final int MIB = 1 << 20;
  private static KivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns");
    client = TestClients.create(E2eSupport.config(emulator).setMaxRetryCount(2)
        .setEnableCrc(true).setRequestTimeoutMs(30_000));
  }

  @AfterAll
  static void stop() {
    if (emulator != null) emulator.close();
    if (client != null) client.close();
  }

  @AfterEach
  void clear() {
    emulator.clearFaults();
  }

  private static long h() {
    return client.handle();
  }

  private static byte[] put(String key, byte[] body) {
    NativeKivClient.putObject(h(), BUCKET, key, body, null, null, false);
    return body;
  }

  /** A stream on the object; with `known` the etag, size and CRC-64 come from a head request. */
  private static long open(String key, boolean known, boolean keepHistory) {
    if (!known) {
      return NativeKivClient.openReadStream(h(), BUCKET, key, null, false, 0, false, 0, true,
          false, keepHistory, 0);
    }
    HashMap<String, Object> head = NativeKivClient.headObject(h(), BUCKET, key);
    long crc = Long.parseUnsignedLong((String) head.get("crc64"));
    return NativeKivClient.openReadStream(h(), BUCKET, key, (String) head.get("etag"), true,
        (Long) head.get("size"), true, crc, true, false, keepHistory, 0);
  }

  /** The whole object from 0, alternating readStream and readStreamInto. */
  private static byte[] readAll(long stream, int step) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[step];
    for (int i = 0;; i++) {
      if (i % 2 == 0) {
        byte[] got = NativeKivClient.readStream(stream, out.size(), step, false);
        if (got.length == 0) return out.toByteArray();
        out.write(got, 0, got.length);
      } else {
        int n = NativeKivClient.readStreamInto(stream, out.size(), buffer, 0, step, false);
        if (n == 0) return out.toByteArray();
        out.write(buffer, 0, n);
      }
    }
  }

  @Test
  void everySizeAndReadSizeGivesTheStoredBytes() {
    int[] sizes = {0, 1, MIB - 1, MIB + 1, 64 * MIB + 17};
    int[] steps = {4 * KIB, 128 * KIB, MIB, 8 * MIB};
    for (int size : sizes) {
      byte[] body = put("size/" + size, data(size, size));
      for (int step : steps) {
        if (size > 8 * MIB && step < MIB) continue;
        for (boolean known : new boolean[] {true, false}) {
          long stream = open("size/" + size, known, false);
          byte[] got = readAll(stream, step);
          String what = size + " bytes by " + step + (known ? " known" : " unknown");
          assertEquals(body.length, got.length, what);
          assertEquals(crc64(body), crc64(got), what);
          assertTrue(Arrays.equals(body, got), what);
          assertEquals(0, NativeKivClient.readStream(stream, size + 5L, 10, false).length);
          NativeKivClient.closeReadStream(stream);
        }
      }
    }
  }

  @Test
  void seeksBackFromHistoryForwardInReachAndFar() {
    byte[] body = put("seek", data(40 * MIB, 7));
    long stream = open("seek", true, true);
    long[][] reads = {{0, MIB}, {MIB - 100 * KIB, 200 * KIB}, {MIB + 612 * KIB, 64 * KIB},
        {20 * MIB, MIB}, {38 * MIB, 4 * KIB}, {100, 10}, {40 * MIB - 3, 10}};
    for (long[] r : reads) {
      byte[] got = NativeKivClient.readStream(stream, r[0], (int) r[1], false);
      int want = (int) Math.min(r[1], body.length - r[0]);
      assertArrayEquals(Arrays.copyOfRange(body, (int) r[0], (int) r[0] + want), got,
          "read " + r[0] + "+" + r[1]);
    }
    NativeKivClient.closeReadStream(stream);
  }

  @Test
  void statusCloseAndAbort() {
    byte[] body = put("status", data(3 * MIB, 8));
    long stream = open("status", false, false);
    assertEquals(MIB, NativeKivClient.readStream(stream, 0, MIB, false).length);
    HashMap<String, Object> status = NativeKivClient.getReadStreamStatus(stream);
    assertEquals(BUCKET, status.get("bucket"));
    assertEquals("status", status.get("key"));
    assertEquals(true, status.get("hasSize"));
    assertEquals((long) body.length, status.get("size"));
    assertEquals(unsigned(crc64(body)), status.get("crc64"));
    assertEquals(false, status.get("isClosed"));
    NativeKivClient.abortReadStream(stream);
    NativeKivClient.closeReadStream(stream);
    NativeKivException gone = assertThrows(NativeKivException.class,
        () -> NativeKivClient.readStream(stream, 0, 1, false));
    assertTrue(gone.getMessage().contains("read stream handle not found"), gone.getMessage());
  }

  @Test
  void aWrongChecksumGivesTheMismatchError() {
    byte[] body = put("crc", data(2 * MIB + 3, 9));
    HashMap<String, Object> head = NativeKivClient.headObject(h(), BUCKET, "crc");
    long actual = crc64(body);
    long wrong = actual ^ 1;
    long stream = NativeKivClient.openReadStream(h(), BUCKET, "crc", (String) head.get("etag"),
        true, body.length, true, wrong, true, false, false, 0);
    NativeKivException e = assertThrows(NativeKivException.class, () -> readAll(stream, MIB));
    assertEquals("[read_stream] mismatched crc64, expected " + Long.toUnsignedString(actual)
        + ", actual " + Long.toUnsignedString(wrong) + ", bucket " + BUCKET + " with key crc",
        e.getMessage());
    NativeKivClient.closeReadStream(stream);
  }

  @Test
  void bodyFaultsAreRetriedFromTheCurrentOffset() {
    byte[] body = put("fault", data(3 * MIB, 10));
    String[] faults = {
        "{\"op\":\"GetObject\",\"key_prefix\":\"fault\",\"times\":2,"
            + "\"action\":\"reset_after_bytes\",\"after_bytes\":100000}",
        "{\"op\":\"GetObject\",\"key_prefix\":\"fault\",\"times\":1,"
            + "\"action\":\"short_body\",\"after_bytes\":5000}",
        "{\"op\":\"GetObject\",\"key_prefix\":\"fault\",\"times\":2,\"status\":503,"
            + "\"code\":\"ServiceUnavailable\"}"};
    for (String fault : faults) {
      emulator.clearFaults();
      emulator.addFault(fault);
      long stream = open("fault", true, false);
      assertArrayEquals(body, readAll(stream, 256 * KIB), fault);
      NativeKivClient.closeReadStream(stream);
    }
  }

  /** True while `thread` waits inside the native read call. */
  private static boolean inNativeRead(Thread thread) {
    StackTraceElement[] stack = thread.getStackTrace();
    return stack.length > 0 && stack[0].isNativeMethod()
        && stack[0].getMethodName().equals("readStream");
  }

  @Test
  void closeFromAnotherThreadEndsAStalledRead() throws Exception {
    put("stall", data(2 * MIB, 11));
    emulator.clearJournal();
    emulator.addFault("{\"op\":\"GetObject\",\"key_prefix\":\"stall\",\"times\":0,"
        + "\"action\":\"stall\",\"stall_ms\":60000}");
    long stream = open("stall", false, false);
    CompletableFuture<Throwable> ended = new CompletableFuture<>();
    Thread reader = new Thread(() -> {
      try {
        NativeKivClient.readStream(stream, 0, MIB, false);
        ended.complete(null);
      } catch (Throwable e) {
        ended.complete(e);
      }
    });
    reader.start();
    // The read is stalled once the reader waits inside the call and its request has reached the
    // server; only then does the close come.
    while (!inNativeRead(reader) || E2eSupport.journalEntries(emulator, "GetObject").isEmpty()) {
      Thread.sleep(5);
    }
    NativeKivClient.closeReadStream(stream);
    // Ended by the close, not by the request time-out (30 s) nor the stall's end (60 s): each of
    // those has a message of its own.
    Throwable e = ended.get();
    assertTrue(e instanceof NativeKivException, String.valueOf(e));
    assertEquals("read on closed object fetcher", e.getMessage());
    reader.join();
  }

  @Test
  void sixtyFourStreamsAtOnce() throws Exception {
    byte[] body = put("many", data(4 * MIB + 5, 12));
    ExecutorService pool = Executors.newFixedThreadPool(16);
    try {
      List<Future<byte[]>> reads = new ArrayList<>();
      for (int i = 0; i < 64; i++) {
        final boolean known = i % 2 == 0;
        reads.add(pool.submit(() -> {
          long stream = open("many", known, false);
          try {
            return readAll(stream, 512 * KIB);
          } finally {
            NativeKivClient.closeReadStream(stream);
          }
        }));
      }
      for (Future<byte[]> read : reads) assertArrayEquals(body, read.get());
    } finally {
      pool.shutdownNow();
    }
    assertFalse(NativeKivClient.readObjectRange(h(), BUCKET, "many", 0, 10).length == 0);
  }
}
