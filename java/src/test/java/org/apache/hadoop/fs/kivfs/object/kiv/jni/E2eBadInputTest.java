package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Bad input from Java on a live client: every call raises a clear local NativeKivException (or
 * returns its fallback), the JVM survives, and the emulator's journal shows that nothing was
 * sent.
 */
class E2eBadInputTest {
  private static final String BUCKET = "bad-input";
  private static KivEmulator emulator;
  private static TestClients.Client client;
  private static long destroyed;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns");
    client = E2eSupport.client(emulator);
    NativeKivClient.putObject(client.handle(), BUCKET, "small", new byte[] {1, 2, 3}, null, null,
        false);
    destroyed = NativeKivClient.createV2(E2eSupport.config(emulator));
    NativeKivClient.destroy(destroyed);
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  @BeforeEach
  void clearJournal() {
    emulator.clearJournal();
  }

  private static long h() {
    return client.handle();
  }

  private static void assertNothingSent() {
    assertEquals(List.of(), E2eSupport.journal(emulator));
  }

  /** A local failure whose text is left to the layer that refuses it. */
  private static void assertRefused(Executable call) {
    NativeKivException e = assertThrows(NativeKivException.class, call);
    assertEquals(0, e.getStatusCode(), e.getMessage());
    assertEquals("", e.getCode(), e.getMessage());
    assertEquals("", e.getEc(), e.getMessage());
    assertEquals("", e.getRequestId(), e.getMessage());
    assertFalse(e.getMessage().isEmpty());
  }

  @Test
  void nullsAreNamed() {
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.headObject(h(), null, "k"));
    assertLocalFailure("key must not be null", () -> NativeKivClient.getFileStatus(h(), BUCKET,
        null));
    assertLocalFailure("key must not be null", () -> NativeKivClient.copyObject(h(), BUCKET,
        "small", BUCKET, null, false));
    assertLocalFailure("dstKey must not be null", () -> NativeKivClient.renameObject(h(), BUCKET,
        "small", null, false, false));
    assertLocalFailure("keys must not be null", () -> NativeKivClient.deleteMultiObjects(h(),
        BUCKET, null));
    assertLocalFailure("keys must not be null", () -> NativeKivClient.deleteMultiObjects(h(),
        BUCKET, new String[] {"a", null}));
    assertLocalFailure("map must not be null", () -> NativeKivClient.putObjectTags(h(), BUCKET,
        "small", null));
    assertLocalFailure("writeOptions must not be null", () -> NativeKivClient.putObjectV2(h(),
        BUCKET, "k", new byte[1], null));
    assertLocalFailure("deleteOptions must not be null", () -> NativeKivClient.deleteFolder(h(),
        BUCKET, "dir/", true, null));
    assertLocalFailure("partNumbers and etags must not be null",
        () -> NativeKivClient.completeMultipartUpload(h(), BUCKET, "k", "id", null,
            new String[0], false, null));
    assertLocalFailure("config must not be null", () -> NativeKivClient.createV2(null));
    assertLocalFailure("region must not be null", () -> NativeKivClient.create(null,
        emulator.endpoint(), "a", "s", null, 0, 0, 0, 0, false, 0, 0, false, 0, 0, 0, 0));
    assertNothingSent();
  }

  @Test
  void concatSourcesAreChecked() {
    assertLocalFailure("sourceKeys element must not be null", () -> NativeKivClient.concat(h(),
        BUCKET, "t", new String[] {BUCKET}, new String[] {null}));
    assertLocalFailure("sourceBuckets and sourceKeys must have equal lengths",
        () -> NativeKivClient.concat(h(), BUCKET, "t", new String[2], new String[3]));
    assertNothingSent();
  }

  @Test
  void emptyAndInvalidBucketNamesNeverReachTheService() {
    List<String> names = List.of("", "a", "UPPER-case", "under_score", "-leading", "trailing-",
        "dot.ted", "x".repeat(64), "evil.com/..", "b\u00e4d", "b\r\nHost: evil", "127.0.0.1",
        "in side", " -x- ");
    List<String> sent = new java.util.ArrayList<>();
    for (String name : names) {
      List<Executable> calls = List.of(
          () -> NativeKivClient.headObject(h(), name, "k"),
          () -> NativeKivClient.putObject(h(), name, "k", new byte[] {1}, null, null, false),
          () -> NativeKivClient.headBucket(h(), name),
          () -> NativeKivClient.listObjects(h(), name, "", 10, "/", null, null));
      String shown = name.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t");
      for (int i = 0; i < calls.size(); i++) {
        try {
          calls.get(i).execute();
          sent.add("'" + shown + "' call " + i + " succeeded");
        } catch (NativeKivException e) {
          if (e.getStatusCode() != 0) {
            sent.add("'" + shown + "' call " + i + " -> " + e.getStatusCode());
          }
        } catch (Throwable t) {
          sent.add("'" + shown + "' call " + i + " -> " + t);
        }
      }
      int requests = E2eSupport.journal(emulator).size();
      if (requests > 0) sent.add("'" + shown + "' sent " + requests + " requests");
      emulator.clearJournal();
    }
    assertEquals(List.of(), sent, "bucket names that reached the service");
    // White space around a name is dropped before the check and the host name are made: the
    // request addresses the trimmed bucket, never a host with blanks or line breaks in it.
    NativeKivClient.putObject(h(), BUCKET + "\r\n", "trimmed", new byte[] {5}, null, null, false);
    assertArrayEquals(new byte[] {5},
        NativeKivClient.readObjectRange(h(), "\t" + BUCKET + " ", "trimmed", 0, -1));
    for (String entry : E2eSupport.journalEntries(emulator, "PutObject")) {
      assertTrue(entry.contains("[\"Host\",\"" + BUCKET + ".localhost:" + emulator.port() + "\"]"),
          entry);
    }
    emulator.clearJournal();
    assertRefused(() -> NativeKivClient.headObject(h(), BUCKET, ""));
    assertRefused(() -> NativeKivClient.putObject(h(), BUCKET, "", new byte[] {1}, null, null,
        false));
    assertLocalFailure("bucket and key must not be empty", () -> NativeKivClient.putSymlink(h(),
        "", "k", new NativeSymlinkOptions().setTargetKey("t")));
    assertLocalFailure("bucket and folder must not be empty", () -> NativeKivClient.mkdir(h(),
        BUCKET, "", new NativeMkdirOptions()));
    assertNothingSent();
  }

  @Test
  void negativeOffsetsLengthsAndBadNumbers() {
    assertLocalFailure("offset must be non-negative", () -> NativeKivClient.readObjectRange(h(),
        BUCKET, "small", -1, 2));
    assertLocalFailure("partNumber must be between 1 and 10000",
        () -> NativeKivClient.uploadPartFromFile(h(), BUCKET, "k", "id", 0, "/etc/hostname", 1));
    assertLocalFailure("length must be non-negative",
        () -> NativeKivClient.uploadPartFromFile(h(), BUCKET, "k", "id", 1, "/etc/hostname", -1));
    assertLocalFailure("partNumbers and etags length mismatch",
        () -> NativeKivClient.completeMultipartUpload(h(), BUCKET, "k", "id", new int[2],
            new String[3], false, null));
    assertLocalFailure("checkExistsMode must be 0 (None), 1 (Forbid), or 2 (Skip)",
        () -> NativeKivClient.mkdir(h(), BUCKET, "d", new NativeMkdirOptions()
            .setCheckExistsMode(-1)));
    assertLocalFailure("delete batch size must be positive and retry interval must not be negative",
        () -> NativeKivClient.deleteFolder(h(), BUCKET, "d/", true,
            new NativeDeleteOptions(0, 1, 1, 1, new String[0])));
    assertLocalFailure("workerThreads and writeQuotaBytes must be non-negative",
        () -> NativeKivClient.createV2WithWriteResources(E2eSupport.config(emulator), 0, 3, -1,
            0));
    assertLocalFailure("readStreamRetryCount must be greater than or equal to zero",
        () -> NativeKivClient.createV2WithOptions(E2eSupport.config(emulator), 0, -1));

    assertNothingSent();
    // Huge lengths on a three-byte object: the bytes there are, nothing more.
    assertArrayEquals(new byte[] {1, 2, 3}, NativeKivClient.readObjectRange(h(), BUCKET, "small",
        0, Long.MAX_VALUE));
    assertEquals(0, NativeKivClient.readObjectRange(h(), BUCKET, "small", Long.MAX_VALUE, -1)
        .length);
    // An end that overflows 64 bits must not wrap into a valid range.
    try {
      byte[] got = NativeKivClient.readObjectRange(h(), BUCKET, "small", Long.MAX_VALUE - 1,
          Long.MAX_VALUE);
      assertEquals(0, got.length);
    } catch (NativeKivException e) {
      assertFalse(e.getMessage().isEmpty());
    }
    NativeKivException size = assertThrows(NativeKivException.class,
        () -> NativeKivClient.uploadPartFromFile(h(), BUCKET, "k", "id", 1, "/etc/hostname",
            Long.MAX_VALUE));
    assertTrue(size.getMessage().startsWith("length " + Long.MAX_VALUE + " must equal file size"),
        size.getMessage());
  }

  @Test
  void invalidAndDestroyedHandles() {
    for (long handle : new long[] {0, -1, Long.MIN_VALUE}) {
      assertLocalFailure(EntryFailures.INVALID_HANDLE,
          () -> NativeKivClient.headObject(handle, BUCKET, "small"));
    }
    for (long handle : new long[] {destroyed, EntryFailures.UNISSUED}) {
      assertLocalFailure(EntryFailures.HANDLE_NOT_FOUND,
          () -> NativeKivClient.headObject(handle, BUCKET, "small"));
      assertLocalFailure(EntryFailures.HANDLE_NOT_FOUND,
          () -> NativeKivClient.putObject(handle, BUCKET, "k", new byte[] {1}, null, null, false));
      assertLocalFailure(EntryFailures.HANDLE_NOT_FOUND,
          () -> NativeKivClient.refreshCredential(handle, "a", "b", null));
      NativeKivClient.destroy(handle);
    }
    assertNothingSent();
  }

  @Test
  void aJavaExceptionFromAGetterReachesTheCallerUnchanged() {
    NativeWriteOptions throwing = new NativeWriteOptions() {
      @Override
      public String getContentType() {
        throw new IllegalArgumentException("from the getter");
      }
    };
    IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
        () -> NativeKivClient.putObjectV2(h(), BUCKET, "k", new byte[1], throwing));
    assertEquals("from the getter", e.getMessage());
    Map<String, String> badMetadata = new java.util.HashMap<>();
    badMetadata.put("", "v");
    assertLocalFailure("userMetadata keys must not be empty", () -> NativeKivClient.mkdir(h(),
        BUCKET, "d", new NativeMkdirOptions().setUserMetadata(badMetadata)));
    assertTrue(NativeKivClient.getAbiVersion() == 4);
    assertNothingSent();
  }
}
