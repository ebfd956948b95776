package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.count;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Faults the emulator injects on the wire: storms of 503 with Retry-After, connections reset
 * before the answer or inside the body, a wrong checksum, a server that stalls. Each call ends
 * in a success after retries with the right bytes, or in a NativeKivException with the right
 * fields; never in wrong data.
 */
class E2eFaultsTest {
  private static final String BUCKET = "faults";
  private static final int RETRIES = 2;
  // The calls that must end at the request time-out use a client of their own with a short one;
  // every other call has the usual time-out, so that no load on the machine can time it out.
  private static final long USUAL_TIMEOUT_MS = 120_000;
  private static final long SHORT_TIMEOUT_MS = 1_000;
  private static KivEmulator emulator;
  private static TestClients.Client client;
  private static TestClients.Client impatient;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns");
    client = TestClients.create(E2eSupport.config(emulator).setMaxRetryCount(RETRIES)
        .setRequestTimeoutMs(USUAL_TIMEOUT_MS));
    impatient = TestClients.create(E2eSupport.config(emulator).setMaxRetryCount(RETRIES)
        .setRequestTimeoutMs(SHORT_TIMEOUT_MS));
  }

  @AfterAll
  static void stop() {
    // The emulator first: a read abandoned inside a stalled body then ends at once.
    if (emulator != null) emulator.close();
    if (client != null) client.close();
    if (impatient != null) impatient.close();
  }

  @AfterEach
  void clear() {
    emulator.clearFaults();
  }

  private static long h() {
    return client.handle();
  }

  private static void fault(String json) {
    emulator.addFault(json);
  }

  private static byte[] put(String key, byte[] body) {
    NativeKivClient.putObject(h(), BUCKET, key, body, null, null, false);
    return body;
  }

  @Test
  void a503StormWithinTheRetriesEndsInSuccess() {
    put("storm/ok", new byte[] {1, 2, 3});
    emulator.clearJournal();
    fault("{\"op\":\"HeadObject\",\"key_prefix\":\"storm/ok\",\"times\":2,\"status\":503,"
        + "\"code\":\"ServiceUnavailable\",\"headers\":{\"Retry-After\":\"1\"}}");
    HashMap<String, Object> head = NativeKivClient.headObject(h(), BUCKET, "storm/ok");
    assertEquals(3L, head.get("size"));
    assertEquals(200L, head.get("statusCode"));
    List<E2eSupport.Request> journal = E2eSupport.journal(emulator);
    assertEquals(3, count(journal, "HeadObject"), journal.toString());
    assertEquals(2, journal.stream().filter(r -> r.status() == 503).count(), journal.toString());
  }

  @Test
  void a503StormBeyondTheRetriesReachesJavaWithTheServiceFields() {
    put("storm/fail", new byte[] {1});
    emulator.clearJournal();
    fault("{\"op\":\"GetObjectTagging\",\"key_prefix\":\"storm/fail\",\"times\":0,\"status\":503,"
        + "\"code\":\"SlowDown\",\"message\":\"reduce your request rate\",\"ec\":\"0001-00000503\","
        + "\"headers\":{\"Retry-After\":\"1\"}}");
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.getObjectTags(h(), BUCKET, "storm/fail"));
    assertEquals(503, e.getStatusCode(), e.getMessage());
    assertEquals("SlowDown", e.getCode());
    assertEquals("0001-00000503", e.getEc());
    assertFalse(e.getRequestId().isEmpty());
    assertTrue(e.getMessage().contains("reduce your request rate"), e.getMessage());
    assertEquals(RETRIES + 1, count(E2eSupport.journal(emulator), "GetObjectTagging"));
  }

  @Test
  void aServiceErrorIsNotRetriedAndKeepsItsFields() {
    put("e404", new byte[] {1});
    emulator.clearJournal();
    fault("{\"op\":\"GetObjectTagging\",\"key_prefix\":\"e404\",\"times\":0,\"status\":403,"
        + "\"code\":\"AccessDenied\",\"message\":\"no tags for you\",\"ec\":\"0003-00000001\"}");
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.getObjectTags(h(), BUCKET, "e404"));
    assertEquals(403, e.getStatusCode());
    assertEquals("AccessDenied", e.getCode());
    assertEquals("0003-00000001", e.getEc());
    assertFalse(e.getRequestId().isEmpty());
    assertTrue(e.getMessage().contains("no tags for you"), e.getMessage());
    assertEquals(1, count(E2eSupport.journal(emulator), "GetObjectTagging"));
  }

  @Test
  void resetsBeforeTheAnswerAreRetriedForIdempotentRequests() {
    put("reset/head", new byte[] {4, 5});
    fault("{\"op\":\"HeadObject\",\"key_prefix\":\"reset/head\",\"times\":1,\"action\":\"reset\"}");
    assertEquals(2L, NativeKivClient.headObject(h(), BUCKET, "reset/head").get("size"));

    emulator.clearJournal();
    fault("{\"op\":\"HeadObject\",\"key_prefix\":\"reset/head\",\"times\":0,\"action\":\"reset\"}");
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.headObject(h(), BUCKET, "reset/head"));
    assertEquals(0, e.getStatusCode(), e.getMessage());
    assertEquals("", e.getCode());
    assertEquals("", e.getRequestId());
    assertFalse(e.getMessage().isEmpty());
    assertEquals(RETRIES + 1, count(E2eSupport.journal(emulator), "HeadObject"));
  }

  @Test
  void resetsInsideTheBodyNeverGiveWrongBytes() {
    byte[] body = put("reset/body", data(3 << 20, 60));
    fault("{\"op\":\"GetObject\",\"key_prefix\":\"reset/body\",\"times\":1,"
        + "\"action\":\"reset_after_bytes\",\"after_bytes\":100000}");
    assertReadIsRightOrFails("reset/body", body);
    fault("{\"op\":\"GetObject\",\"key_prefix\":\"reset/body\",\"times\":1,"
        + "\"action\":\"short_body\",\"after_bytes\":5000}");
    assertReadIsRightOrFails("reset/body", body);
    emulator.clearFaults();
    assertArrayEquals(body, E2eSupport.readAll(h(), BUCKET, "reset/body", 1 << 20));
  }

  /** A read either returns exactly the stored bytes or raises; a failure is local (status 0). */
  private static void assertReadIsRightOrFails(String key, byte[] body) {
    assertReadIsRightOrFails(h(), key, body);
  }

  private static void assertReadIsRightOrFails(long handle, String key, byte[] body) {
    try {
      byte[] got = E2eSupport.readAll(handle, BUCKET, key, 1 << 16);
      assertEquals(body.length, got.length);
      assertTrue(Arrays.equals(body, got), "wrong bytes after a body fault");
    } catch (NativeKivException e) {
      assertEquals(0, e.getStatusCode(), e.getMessage());
      assertFalse(e.getMessage().isEmpty());
    }
  }

  @Test
  void aLostAppendAnswerNeverAppendsTwice() {
    byte[] first = data(1000, 61);
    NativeKivClient.appendObject(h(), BUCKET, "lost-append", first, true, 0, false, 0, null,
        null, false);
    byte[] second = data(500, 62);
    fault("{\"op\":\"AppendObject\",\"key_prefix\":\"lost-append\",\"times\":1,"
        + "\"action\":\"reset\",\"execute\":true}");
    try {
      NativeKivClient.appendObject(h(), BUCKET, "lost-append", second, true, 1000, true,
          crc64(first), null, null, false);
    } catch (NativeKivException e) {
      assertFalse(e.getMessage().isEmpty());
    }
    emulator.clearFaults();
    byte[] all = new byte[1500];
    System.arraycopy(first, 0, all, 0, 1000);
    System.arraycopy(second, 0, all, 1000, 500);
    assertArrayEquals(all, NativeKivClient.readObjectRange(h(), BUCKET, "lost-append", 0, -1));
  }

  @Test
  void aWrongChecksumOnAnUploadIsAnError() {
    fault("{\"op\":\"PutObject\",\"key_prefix\":\"crc/put\",\"times\":0,"
        + "\"action\":\"wrong_checksum\"}");
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.putObject(h(), BUCKET, "crc/put", data(10_000, 63), null, null,
            false));
    assertEquals(0, e.getStatusCode(), e.getMessage());
    assertEquals("", e.getCode());
    assertTrue(e.getMessage().contains("crc64"), e.getMessage());

    String id = (String) NativeKivClient.createMultipartUpload(h(), BUCKET, "crc/part", null,
        null, false).get("uploadId");
    fault("{\"op\":\"UploadPart\",\"key_prefix\":\"crc/part\",\"times\":0,"
        + "\"action\":\"wrong_checksum\"}");
    NativeKivException part = assertThrows(NativeKivException.class,
        () -> NativeKivClient.uploadPart(h(), BUCKET, "crc/part", id, 1, data(1000, 64)));
    assertTrue(part.getMessage().contains("crc64"), part.getMessage());
    NativeKivClient.abortMultipartUpload(h(), BUCKET, "crc/part", id);
  }

  @Test
  void aWrongChecksumOnADownloadNeverGivesUncheckedBytes() {
    byte[] body = put("crc/get", data(200_000, 65));
    fault("{\"op\":\"GetObject\",\"key_prefix\":\"crc/get\",\"times\":0,"
        + "\"action\":\"wrong_checksum\"}");
    // A whole-object read is checked against the answer's CRC-64; a ranged one cannot be.
    try {
      byte[] got = NativeKivClient.readObjectRange(h(), BUCKET, "crc/get", 0, -1);
      E2eSupport.assertRangeRead(body, got, 0, "read under a wrong checksum");
    } catch (NativeKivException e) {
      assertTrue(e.getMessage().contains("crc"), e.getMessage());
    }
    emulator.clearFaults();
    assertEquals(unsigned(crc64(body)),
        NativeKivClient.headObject(h(), BUCKET, "crc/get").get("crc64"));
  }

  @Test
  void aStalledServerEndsAtTheRequestTimeout() {
    put("stall", new byte[] {7});
    emulator.clearJournal();
    fault("{\"op\":\"HeadObject\",\"key_prefix\":\"stall\",\"times\":0,\"action\":\"stall\","
        + "\"stall_ms\":30000}");
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.headObject(impatient.handle(), BUCKET, "stall"));
    assertEquals(0, e.getStatusCode(), e.getMessage());
    assertEquals("", e.getCode());
    assertFalse(e.getMessage().isEmpty());
    long heads = count(E2eSupport.journal(emulator), "HeadObject");
    assertTrue(heads >= 1 && heads <= RETRIES + 1, "HeadObject " + heads);
    emulator.clearFaults();
    assertEquals(1L, NativeKivClient.headObject(h(), BUCKET, "stall").get("size"));

  }

  @Test
  void aBodyThatStallsEndsAtTheRequestTimeout() {
    byte[] body = put("stall/body", data(1 << 20, 66));
    // The server sends the head and a little of the body, then nothing for ten minutes. The
    // request time-out (1 s here) must end the read; the bound below only catches a hang.
    fault("{\"op\":\"GetObject\",\"key_prefix\":\"stall/body\",\"times\":0,"
        + "\"action\":\"stall_after_bytes\",\"after_bytes\":1000,\"stall_ms\":600000}");
    assertTimeoutPreemptively(Duration.ofSeconds(30),
        () -> assertReadIsRightOrFails(impatient.handle(), "stall/body", body),
        "a read of a stalled body was not ended by the request time-out");
  }
}
