package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertCrc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertKeys;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertLastModified;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertMissing;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertRequestInfo;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertServiceFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.withCrc32c;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Multipart uploads driven step by step, pending uploads left by a write stream, and the two
 * single-page listings, against the emulator, checked key by key.
 */
class E2eMultipartListingEntriesTest {
  private static final String BUCKET = "mpu";
  private static final String LISTED = "listed";
  private static KivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns", LISTED + ":fns");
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

  @Test
  void uploadPartsCopyAPartAndComplete() {
    byte[] source = data(3000, 20);
    NativeKivClient.putObject(h(), BUCKET, "mp/source", source, null, null, false);
    HashMap<String, Object> created =
        NativeKivClient.createMultipartUpload(h(), BUCKET, "mp/object", "", null, false);
    assertKeys(created, "uploadId", "requestId", "statusCode");
    assertRequestInfo(created, 200);
    String uploadId = (String) created.get("uploadId");
    assertFalse(uploadId.isEmpty());

    byte[] first = data(5000, 21);
    HashMap<String, Object> p1 = NativeKivClient.uploadPart(h(), BUCKET, "mp/object", uploadId,
        1, first);
    assertKeys(p1, withCrc32c(p1, "partNumber", "etag", "hasCrc64", "crc64", "hasCrc32c",
        "requestId", "statusCode"));
    assertEquals(1L, p1.get("partNumber"));
    assertCrc64(p1, crc64(first));
    assertRequestInfo(p1, 200);

    HashMap<String, Object> p2 = NativeKivClient.uploadPartCopy(h(), BUCKET, "mp/object",
        BUCKET, "mp/source", uploadId, 2, 1000, 1999);
    assertKeys(p2, "partNumber", "etag", "requestId", "statusCode");
    assertEquals(2L, p2.get("partNumber"));
    assertRequestInfo(p2, 200);

    HashMap<String, Object> uploads =
        NativeKivClient.listMultipartUploads(h(), BUCKET, "mp/", null, null, 100);
    assertKeys(uploads, "uploads", "nextKeyMarker", "nextUploadIdMarker", "isTruncated",
        "requestId", "statusCode");
    assertEquals(List.of(Map.of("key", "mp/object", "uploadId", uploadId)), uploads.get("uploads"));
    assertEquals(Boolean.FALSE, uploads.get("isTruncated"));
    assertRequestInfo(uploads, 200);

    HashMap<String, Object> done = NativeKivClient.completeMultipartUpload(h(), BUCKET,
        "mp/object", uploadId, new int[] {1, 2},
        new String[] {(String) p1.get("etag"), (String) p2.get("etag")}, false, null);
    assertKeys(done, withCrc32c(done, "etag", "hasCrc64", "crc64", "hasCrc32c", "requestId",
        "statusCode"));
    byte[] all = new byte[6000];
    System.arraycopy(first, 0, all, 0, 5000);
    System.arraycopy(source, 1000, all, 5000, 1000);
    assertCrc64(done, crc64(all));
    assertRequestInfo(done, 200);
    assertArrayEquals(all, NativeKivClient.readObjectRange(h(), BUCKET, "mp/object", 0, -1));
    assertEquals(List.of(), NativeKivClient.listMultipartUploads(h(), BUCKET, "mp/", null, null,
        100).get("uploads"));
  }

  @Test
  void listMultipartUploadsPagesWithMarkers() {
    List<String> ids = new ArrayList<>();
    for (int i = 0; i < 3; i++) {
      ids.add((String) NativeKivClient.createMultipartUpload(h(), LISTED, "pages/u" + i, null,
          null, false).get("uploadId"));
    }
    List<String> seen = new ArrayList<>();
    String keyMarker = null;
    String idMarker = null;
    for (int page = 0; page < 5; page++) {
      HashMap<String, Object> result = NativeKivClient.listMultipartUploads(h(), LISTED, "pages/",
          keyMarker, idMarker, 2);
      for (Object o : (List<?>) result.get("uploads")) {
        Map<?, ?> upload = (Map<?, ?>) o;
        assertEquals(2, upload.size(), upload.toString());
        seen.add(upload.get("key") + " " + upload.get("uploadId"));
      }
      if (!Boolean.TRUE.equals(result.get("isTruncated"))) break;
      keyMarker = (String) result.get("nextKeyMarker");
      idMarker = (String) result.get("nextUploadIdMarker");
    }
    List<String> expected = new ArrayList<>();
    for (int i = 0; i < 3; i++) expected.add("pages/u" + i + " " + ids.get(i));
    assertEquals(expected, seen);
    for (int i = 0; i < 3; i++) {
      NativeKivClient.abortMultipartUpload(h(), LISTED, "pages/u" + i, ids.get(i));
    }
  }

  @Test
  void abortedUploadIsGone() {
    String uploadId = (String) NativeKivClient.createMultipartUploadV2(h(), BUCKET, "mp/aborted",
        new NativeWriteOptions().setContentType(" text/plain ")).get("uploadId");
    HashMap<String, Object> part =
        NativeKivClient.uploadPart(h(), BUCKET, "mp/aborted", uploadId, 1, new byte[] {1, 2, 3});
    NativeKivClient.abortMultipartUpload(h(), BUCKET, "mp/aborted", uploadId);
    assertServiceFailure(404, "NoSuchUpload", () -> NativeKivClient.completeMultipartUpload(h(),
        BUCKET, "mp/aborted", uploadId, new int[] {1}, new String[] {(String) part.get("etag")},
        false, null));
    assertMissing(() -> NativeKivClient.headObject(h(), BUCKET, "mp/aborted"));
  }

  @Test
  void pendingUploadRecordsAreCheckedBeforeTheHandle() {
    EntryFailures.assertLocalFailure("Null pointer in convert_byte_array array argument",
        () -> NativeKivClient.commitPendingUpload(h(), null));
    for (long handle : new long[] {0, h()}) {
      EntryFailures.assertLocalFailure("invalid pending upload record",
          () -> NativeKivClient.commitPendingUpload(handle, new byte[] {1, 2, 3}));
      EntryFailures.assertLocalFailure("invalid pending upload record",
          () -> NativeKivClient.abortPendingUpload(handle, new byte[0]));
    }
  }

  @Test
  void listObjectsPagesWithPrefixesAndObjectMaps() {
    List<String> names = List.of("a/1", "a/2", "b/x/1", "c", "d", "e");
    for (String name : names) {
      NativeKivClient.putObject(h(), LISTED, name, name.getBytes(), null, "IA", false);
    }
    HashMap<String, Object> top = NativeKivClient.listObjects(h(), LISTED, "", 100, "/", null,
        null);
    assertKeys(top, "objects", "commonPrefixes", "isTruncated", "nextContinuationToken",
        "requestId", "statusCode");
    assertRequestInfo(top, 200);
    assertEquals(ArrayList.class, top.get("objects").getClass());
    List<String> keys = new ArrayList<>();
    for (Object o : (List<?>) top.get("objects")) {
      @SuppressWarnings("unchecked")
      Map<String, Object> object = (Map<String, Object>) o;
      String key = (String) object.get("key");
      keys.add(key);
      List<String> expected = new ArrayList<>(List.of("bucket", "key", "etag", "size",
          "hasCrc64", "crc64", "hasCrc32c", "objectType"));
      if (Boolean.TRUE.equals(object.get("hasCrc32c"))) expected.add("crc32c");
      if (object.containsKey("lastModified")) {
        expected.add("lastModified");
        assertLastModified(object.get("lastModified"));
      }
      expected.add("storageClass");
      assertKeys(object, expected.toArray(new String[0]));
      assertEquals(LISTED, object.get("bucket"));
      assertEquals((long) key.length(), object.get("size"));
      assertEquals(Boolean.TRUE, object.get("hasCrc64"));
      assertEquals(unsigned(crc64(key.getBytes())), object.get("crc64"), key);
      assertEquals("IA", object.get("storageClass"));
    }
    assertEquals(List.of("c", "d", "e"), keys);
    assertEquals(List.of("a/", "b/"), E2eSupport.prefixesOf(top.get("commonPrefixes")));
    assertEquals(Boolean.FALSE, top.get("isTruncated"));

    // Pages of two, without a delimiter: every key once, in order.
    E2eSupport.ListedPages paged = E2eSupport.listInPages(h(), LISTED, 2);
    assertEquals(names, paged.keys());
    assertEquals(3, paged.pages());

    emulator.clearJournal();
    HashMap<String, Object> after = NativeKivClient.listObjects(h(), LISTED, "", -1, "", "", "c");
    // A negative page size is passed on and leaves the parameter out of the request.
    List<String> sent = E2eSupport.journalEntries(emulator, "ListObjectsType2");
    assertEquals(1, sent.size(), sent.toString());
    assertFalse(sent.get(0).contains("max-keys"), sent.get(0));
    List<String> rest = new ArrayList<>();
    for (Object o : (List<?>) after.get("objects")) rest.add((String) ((Map<?, ?>) o).get("key"));
    assertEquals(List.of("d", "e"), rest);

    HashMap<String, Object> none = NativeKivClient.listObjects(h(), LISTED, "zzz/", 10, "/", null,
        null);
    assertEquals(List.of(), none.get("objects"));
    assertEquals(List.of(), none.get("commonPrefixes"));
  }
}
