package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertCrc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertKeys;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertLastModified;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertRequestInfo;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertServiceFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.withCrc32c;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.LongSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The client life-cycle and single-object entries against the emulator: every create form gives
 * a working client, and every object entry's result map holds exactly its keys and values.
 */
class E2eObjectEntriesTest {
  private static final String BUCKET = "objects";
  private static final String OTHER = "objects-other";
  private static KivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns", OTHER + ":fns");
    client = E2eSupport.client(emulator);
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  private static long h() {
    return client.handle();
  }

  private static HashMap<String, Object> put(String key, byte[] body) {
    return NativeKivClient.putObject(h(), BUCKET, key, body, null, null, false);
  }

  @Test
  void everyCreateFormGivesAWorkingClient(@TempDir Path temp) {
    NativeKivClientConfig config = E2eSupport.config(emulator);
    NativeKivClientContext context =
        new NativeKivClientContext().setTempDirectory(temp.toString()).setTempQuotaBytes(1 << 20);
    List<LongSupplier> creates = List.of(
        () -> NativeKivClient.create(KivEmulator.REGION, emulator.endpoint(),
            KivEmulator.ACCESS_KEY, emulator.secretKey(), null, 0, 3, 0, 0, true, 0, 0, false, 0,
            0, 2_000, 5_000),
        () -> NativeKivClient.createV2(config),
        () -> NativeKivClient.createV2WithDravikKivServerTimeout(config, 0),
        () -> NativeKivClient.createV2WithOptions(config, 0, 2),
        () -> NativeKivClient.createV2WithContext(config, 0, 3, context),
        () -> NativeKivClient.createV2WithContext(config, 0, 3, null),
        () -> NativeKivClient.createV2WithWriteResources(config, 0, 3, 2, 64L << 20));
    long previous = 0;
    for (LongSupplier create : creates) {
      long handle = create.getAsLong();
      try {
        assertTrue(handle > previous, "handles only grow: " + handle + " after " + previous);
        previous = handle;
        Map<String, Object> head = NativeKivClient.headBucket(handle, BUCKET);
        assertEquals(BUCKET, head.get("name"));
      } finally {
        NativeKivClient.destroy(handle);
      }
      EntryFailures.assertLocalFailure(EntryFailures.HANDLE_NOT_FOUND,
          () -> NativeKivClient.headBucket(handle, BUCKET));
      NativeKivClient.destroy(handle);
    }
  }

  @Test
  void refreshCredentialReplacesTheSigningKeys() {
    try (TestClients.Client own = E2eSupport.client(emulator)) {
      long handle = own.handle();
      put("refresh", new byte[] {1});
      NativeKivClient.refreshCredential(handle, KivEmulator.ACCESS_KEY, "wrong-secret", null);
      assertServiceFailure(403, null, () -> NativeKivClient.headObject(handle, BUCKET, "refresh"));
      assertServiceFailure(403, "SignatureDoesNotMatch",
          () -> NativeKivClient.getObjectTags(handle, BUCKET, "refresh"));
      NativeKivClient.refreshCredential(handle, KivEmulator.ACCESS_KEY, emulator.secretKey(), null);
      assertEquals(1L, NativeKivClient.headObject(handle, BUCKET, "refresh").get("size"));
    }
  }

  @Test
  void closeKeepsTheHandleRegisteredAndDestroyEndsIt() {
    long handle = NativeKivClient.createV2(E2eSupport.config(emulator));
    NativeKivClient.close(handle);
    NativeKivClient.close(handle);
    // Still registered: a call reaches the core (whatever the closed backend answers).
    try {
      NativeKivClient.headBucket(handle, BUCKET);
    } catch (NativeKivException e) {
      assertTrue(!e.getMessage().equals(EntryFailures.HANDLE_NOT_FOUND), e.getMessage());
    }
    NativeKivClient.destroy(handle);
    NativeKivClient.destroy(handle);
    EntryFailures.assertLocalFailure(EntryFailures.HANDLE_NOT_FOUND,
        () -> NativeKivClient.headBucket(handle, BUCKET));
  }

  @Test
  void putAndHeadMaps() {
    byte[] body = "hello, objects".getBytes(StandardCharsets.UTF_8);
    HashMap<String, Object> put = put("dir/put.txt", body);
    assertKeys(put, withCrc32c(put, "etag", "hasCrc64", "crc64", "hasCrc32c", "requestId",
        "statusCode"));
    assertCrc64(put, crc64(body));
    assertRequestInfo(put, 200);

    HashMap<String, Object> head = NativeKivClient.headObject(h(), BUCKET, "dir/put.txt");
    assertKeys(head, withCrc32c(head, "bucket", "key", "etag", "size", "hasCrc64", "crc64",
        "hasCrc32c", "lastModified", "objectType", "storageClass", "requestId", "statusCode"));
    assertEquals(BUCKET, head.get("bucket"));
    assertEquals("dir/put.txt", head.get("key"));
    assertEquals(put.get("etag"), head.get("etag"));
    assertEquals((long) body.length, head.get("size"));
    assertCrc64(head, crc64(body));
    assertEquals(Boolean.TRUE, head.get("hasCrc32c"));
    assertLastModified(head.get("lastModified"));
    assertEquals("", head.get("objectType"));
    assertEquals("STANDARD", head.get("storageClass"));
    assertRequestInfo(head, 200);

    HashMap<String, Object> v2 = NativeKivClient.putObjectV2(h(), BUCKET, "dir/v2", body,
        new NativeWriteOptions().setStorageClass(" IA ").setContentType("text/plain")
            .setCannedAcl("private"));
    assertCrc64(v2, crc64(body));
    assertEquals("IA", NativeKivClient.headObject(h(), BUCKET, "dir/v2").get("storageClass"));

    HashMap<String, Object> empty = put("dir/empty", null);
    assertCrc64(empty, 0);
    assertEquals(0L, NativeKivClient.headObject(h(), BUCKET, "dir/empty").get("size"));
  }

  @Test
  void aCrc64AtOrAbove2To63TravelsAsItsUnsignedText() {
    byte[] body = null;
    for (long seed = 100; body == null; seed++) {
      byte[] candidate = data(64, seed);
      if (crc64(candidate) < 0) body = candidate;
    }
    String text = unsigned(crc64(body));
    assertTrue(text.length() >= 19 && !text.startsWith("-"), text);
    assertEquals(text, put("crc/high", body).get("crc64"));
    assertEquals(text, NativeKivClient.headObject(h(), BUCKET, "crc/high").get("crc64"));
    assertEquals(text, NativeKivClient.getFileStatus(h(), BUCKET, "crc/high").get("crc64"));
    assertEquals(text, NativeKivClient.lookup(h(), BUCKET, "crc/high", false).get("crc64"));
  }

  @Test
  void forbidOverwriteRefusesAnExistingKey() {
    put("forbid", new byte[] {1});
    NativeKivException e = assertServiceFailure(409, "FileAlreadyExists",
        () -> NativeKivClient.putObject(h(), BUCKET, "forbid", new byte[] {2}, null, null, true));
    assertEquals("0017-00000004", e.getEc());
    assertArrayEquals(new byte[] {1}, NativeKivClient.readObjectRange(h(), BUCKET, "forbid", 0, -1));
  }

  @Test
  void fileStatusAndLookupMaps() {
    byte[] body = data(1000, 1);
    put("status/file", body);
    HashMap<String, Object> status = NativeKivClient.getFileStatus(h(), BUCKET, "status/file");
    List<String> keys = new ArrayList<>(List.of("key", "size", "etag", "crc32", "hasCrc64",
        "crc64", "hasCrc32c", "crc32c", "objectType", "requestId", "statusCode"));
    // The status carries the CRC-32C that the object's head reports.
    assertEquals(Boolean.TRUE, status.get("hasCrc32c"));
    assertEquals(NativeKivClient.headObject(h(), BUCKET, "status/file").get("crc32c"),
        status.get("crc32c"));
    if (status.containsKey("lastModified")) {
      keys.add("lastModified");
      assertLastModified(status.get("lastModified"));
    }
    assertKeys(status, keys.toArray(new String[0]));
    assertEquals("status/file", status.get("key"));
    assertEquals(1000L, status.get("size"));
    assertCrc64(status, crc64(body));
    assertRequestInfo(status, 200);

    HashMap<String, Object> found = NativeKivClient.lookup(h(), BUCKET, "status/file", false);
    assertEquals(Boolean.TRUE, found.get("found"));
    assertEquals(BUCKET, found.get("bucket"));
    assertEquals("status/file", found.get("key"));
    assertEquals(1000L, found.get("size"));
    assertEquals(Boolean.TRUE, found.get("isFile"));
    assertEquals(unsigned(crc64(body)), found.get("crc64"));
    assertTrue(!found.containsKey("requestId") && !found.containsKey("statusCode"), found.toString());
    for (String k : List.of("etag", "hasCrc64", "hasCrc32c")) {
      assertTrue(found.containsKey(k), k + " in " + found);
    }

    assertEquals(Map.of("found", false), NativeKivClient.lookup(h(), BUCKET, "status/none", true));
    E2eSupport.assertMissing(() -> NativeKivClient.lookup(h(), BUCKET, "status/none", false));
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), BUCKET, "status/none"));

    put("status/dir/", null);
    HashMap<String, Object> dir = NativeKivClient.lookup(h(), BUCKET, "status/dir/", false);
    assertEquals(Boolean.TRUE, dir.get("found"));
    assertEquals(Boolean.FALSE, dir.get("isFile"));
  }

  @Test
  void appendMapsCarryTheNextOffset() {
    byte[] first = data(300, 2);
    byte[] second = data(200, 3);
    HashMap<String, Object> a = NativeKivClient.appendObject(h(), BUCKET, "append", first, true,
        0, false, 0, null, null, false);
    assertKeys(a, withCrc32c(a, "hasCrc64", "crc64", "hasCrc32c", "nextAppendOffset",
        "requestId", "statusCode"));
    assertEquals(300L, a.get("nextAppendOffset"));
    assertCrc64(a, crc64(first));
    assertRequestInfo(a, 200);
    HashMap<String, Object> b = NativeKivClient.appendObjectV2(h(), BUCKET, "append", second,
        true, 300, true, crc64(first), new NativeWriteOptions());
    assertEquals(500L, b.get("nextAppendOffset"));
    byte[] all = new byte[500];
    System.arraycopy(first, 0, all, 0, 300);
    System.arraycopy(second, 0, all, 300, 200);
    assertCrc64(b, crc64(all));
    HashMap<String, Object> head = NativeKivClient.headObject(h(), BUCKET, "append");
    assertEquals("Appendable", head.get("objectType"));
    assertArrayEquals(all, NativeKivClient.readObjectRange(h(), BUCKET, "append", 0, -1));
  }

  @Test
  void deleteEntries() {
    put("del/one", new byte[] {1});
    NativeKivClient.deleteObject(h(), BUCKET, "del/one");
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), BUCKET, "del/one"));

    put("del/two", new byte[] {1});
    NativeKivClient.deleteObjectWithOptions(h(), BUCKET, "del/two", false, "private");
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), BUCKET, "del/two"));

    // Rebuilding the parent keeps "del/sub/" visible after its last child goes.
    put("del/sub/child", new byte[] {1});
    NativeKivClient.deleteObjectWithOptions(h(), BUCKET, "del/sub/child", true, null);
    HashMap<String, Object> parent = NativeKivClient.lookup(h(), BUCKET, "del/sub/", true);
    assertEquals(Boolean.TRUE, parent.get("found"), parent.toString());

    put("multi/a", new byte[] {1});
    put("multi/b", new byte[] {2});
    HashMap<String, Object> multi = NativeKivClient.deleteMultiObjects(h(), BUCKET,
        new String[] {"multi/a", "multi/b", "multi/never"});
    assertKeys(multi, "deletedKeys", "errorKeys", "requestId", "statusCode");
    assertRequestInfo(multi, 200);
    List<?> deleted = (List<?>) multi.get("deletedKeys");
    assertEquals(ArrayList.class, deleted.getClass());
    List<String> deletedNames = new ArrayList<>();
    for (Object o : deleted) {
      Map<?, ?> entry = (Map<?, ?>) o;
      assertEquals(2, entry.size(), entry.toString());
      assertTrue(entry.get("deleteMarker") instanceof Boolean, entry.toString());
      deletedNames.add((String) entry.get("key"));
    }
    assertTrue(deletedNames.containsAll(List.of("multi/a", "multi/b")), deletedNames.toString());
    assertEquals(ArrayList.class, multi.get("errorKeys").getClass());
    for (Object o : (List<?>) multi.get("errorKeys")) {
      assertEquals(3, ((Map<?, ?>) o).size(), o.toString());
    }
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), BUCKET, "multi/a"));
  }

  @Test
  void copyAndRenameMaps() {
    byte[] body = data(4096, 4);
    put("copy/src", body);
    HashMap<String, Object> copy =
        NativeKivClient.copyObject(h(), BUCKET, "copy/src", OTHER, "copy/dst", false);
    assertKeys(copy, "etag", "requestId", "statusCode");
    assertRequestInfo(copy, 200);
    assertArrayEquals(body, NativeKivClient.readObjectRange(h(), OTHER, "copy/dst", 0, -1));
    assertEquals(unsigned(crc64(body)),
        NativeKivClient.headObject(h(), OTHER, "copy/dst").get("crc64"));

    emulator.clearJournal();
    HashMap<String, Object> v2 = NativeKivClient.copyObjectV2(h(), BUCKET, "copy/src", BUCKET,
        "copy/dst2", new NativeWriteOptions().setStorageClass("IA"));
    assertKeys(v2, "etag", "requestId", "statusCode");
    List<String> copies = E2eSupport.journalEntries(emulator, "CopyObject");
    assertEquals(1, copies.size(), copies.toString());
    assertTrue(copies.get(0).contains("[\"x-kiv-storage-class\",\"IA\"]"), copies.get(0));
    assertServiceFailure(409, "FileAlreadyExists", () -> NativeKivClient.copyObject(h(), BUCKET,
        "copy/src", BUCKET, "copy/dst2", true));

    NativeKivClient.renameObject(h(), BUCKET, "copy/dst2", "copy/renamed", false, false);
    assertArrayEquals(body, NativeKivClient.readObjectRange(h(), BUCKET, "copy/renamed", 0, -1));
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), BUCKET, "copy/dst2"));
  }

  @Test
  void readObjectRangeReturnsTheBytes() {
    byte[] body = data(10_000, 5);
    put("range", body);
    assertArrayEquals(body, NativeKivClient.readObjectRange(h(), BUCKET, "range", 0, -1));
    byte[] part = NativeKivClient.readObjectRange(h(), BUCKET, "range", 1234, 100);
    byte[] expected = new byte[100];
    System.arraycopy(body, 1234, expected, 0, 100);
    assertArrayEquals(expected, part);
    assertEquals(0, NativeKivClient.readObjectRange(h(), BUCKET, "range", 20_000, -1).length);
    assertEquals(0, NativeKivClient.readObjectRange(h(), BUCKET, "range", 5, 0).length);
  }

  @Test
  void uploadPartFromFileReadsTheWholeFile(@TempDir Path temp) throws Exception {
    byte[] body = data(6 << 20, 6);
    Path file = temp.resolve("part.bin");
    Files.write(file, body);
    String id = (String) NativeKivClient.createMultipartUpload(h(), BUCKET, "from-file", null,
        null, false).get("uploadId");
    HashMap<String, Object> part = NativeKivClient.uploadPartFromFile(h(), BUCKET, "from-file",
        id, 1, file.toString(), body.length);
    assertKeys(part, withCrc32c(part, "partNumber", "etag", "hasCrc64", "crc64", "hasCrc32c",
        "requestId", "statusCode"));
    assertEquals(1L, part.get("partNumber"));
    assertCrc64(part, crc64(body));
    NativeKivClient.completeMultipartUpload(h(), BUCKET, "from-file", id, new int[] {1},
        new String[] {(String) part.get("etag")}, false, null);
    assertArrayEquals(body, E2eSupport.readAll(h(), BUCKET, "from-file", 1 << 20));
  }
}
