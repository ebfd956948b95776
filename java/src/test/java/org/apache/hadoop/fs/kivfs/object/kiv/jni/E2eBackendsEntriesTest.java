package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertCrc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertKeys;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertLastModified;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertRequestInfo;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.keysWithOptional;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.withCrc32c;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The object, path, multipart and listing entries and the listing streams that both backends
 * offer, from one table run against each, with every result map checked key by key.
 */
class E2eBackendsEntriesTest {
  private static final String BUCKET = "shared-entries";

  /** The keys of a listed object's map; "lastModified" is checked when present. */
  private static void assertListedObject(E2eBackendRun run, Map<String, Object> object,
      byte[] body) {
    String key = (String) object.get("key");
    assertKeys(object, keysWithOptional(object, List.of("bucket", "key", "etag", "size",
        "hasCrc64", "crc64", "hasCrc32c", "objectType", "storageClass"), "lastModified"));
    assertEquals(run.bucket, object.get("bucket"), key);
    assertEquals((long) body.length, object.get("size"), key);
    assertEquals(Boolean.TRUE, object.get("hasCrc64"), key);
    assertEquals(unsigned(crc64(body)), object.get("crc64"), key);
  }

  /**
   * The keys of a listed version's map. The internal store's version entries carry no CRC-32C,
   * so its maps say so.
   */
  private static void assertListedVersion(E2eBackendRun run, Map<String, Object> version,
      byte[] body) {
    String key = (String) version.get("key");
    assertKeys(version, keysWithOptional(version, List.of("bucket", "key", "versionId",
        "isLatest", "etag", "size", "hasCrc64", "crc64", "hasCrc32c", "objectType"),
        "lastModified", "storageClass"));
    assertEquals(run.bucket, version.get("bucket"), key);
    assertTrue(version.get("versionId") instanceof String, version.toString());
    assertEquals(Boolean.TRUE, version.get("isLatest"), key);
    assertEquals((long) body.length, version.get("size"), key);
    assertEquals(unsigned(crc64(body)), version.get("crc64"), key);
    if (run.backend == E2eBackend.INTERNAL) {
      assertEquals(Boolean.FALSE, version.get("hasCrc32c"), version.toString());
    }
  }

  @SuppressWarnings({"unchecked", "rawtypes"})
  private static void putTags(E2eBackendRun run, String key, Map<Object, Object> tags) {
    NativeKivClient.putObjectTags(run.h(), run.bucket, key, (Map) tags);
  }

  @SuppressWarnings("unchecked")
  private static List<Map<String, Object>> maps(Object list) {
    assertEquals(ArrayList.class, list.getClass());
    return (List<Map<String, Object>>) list;
  }

  private static List<String> keysOf(Object list) {
    List<String> out = new ArrayList<>();
    for (Map<String, Object> m : maps(list)) out.add((String) m.get("key"));
    return out;
  }

  private static boolean isDirectory(E2eBackendRun run, String key) {
    HashMap<String, Object> found = NativeKivClient.lookup(run.h(), run.bucket, key, true);
    return Boolean.TRUE.equals(found.get("found")) && Boolean.FALSE.equals(found.get("isFile"));
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void objectEntryMaps(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      byte[] body = data(1000, 80);
      HashMap<String, Object> put = run.put("obj/file", body);
      assertKeys(put, withCrc32c(put, "etag", "hasCrc64", "crc64", "hasCrc32c", "requestId",
          "statusCode"));
      assertCrc64(put, crc64(body));
      assertRequestInfo(put, 200);

      HashMap<String, Object> head = NativeKivClient.headObject(run.h(), BUCKET, "obj/file");
      assertKeys(head, withCrc32c(head, "bucket", "key", "etag", "size", "hasCrc64", "crc64",
          "hasCrc32c", "lastModified", "objectType", "storageClass", "requestId", "statusCode"));
      assertEquals(BUCKET, head.get("bucket"));
      assertEquals("obj/file", head.get("key"));
      assertEquals(put.get("etag"), head.get("etag"));
      assertEquals(1000L, head.get("size"));
      assertCrc64(head, crc64(body));
      assertLastModified(head.get("lastModified"));
      assertEquals("", head.get("objectType"));
      assertEquals("STANDARD", head.get("storageClass"));
      assertRequestInfo(head, 200);

      HashMap<String, Object> status = NativeKivClient.getFileStatus(run.h(), BUCKET, "obj/file");
      assertKeys(status, keysWithOptional(status, List.of("key", "size", "etag", "crc32",
          "hasCrc64", "crc64", "hasCrc32c", "objectType", "requestId", "statusCode"),
          "lastModified"));
      assertEquals("obj/file", status.get("key"));
      assertEquals(1000L, status.get("size"));
      assertEquals(head.get("etag"), status.get("etag"));
      assertCrc64(status, crc64(body));
      assertRequestInfo(status, 200);

      HashMap<String, Object> found = NativeKivClient.lookup(run.h(), BUCKET, "obj/file", false);
      assertEquals(Boolean.TRUE, found.get("found"));
      assertEquals(BUCKET, found.get("bucket"));
      assertEquals("obj/file", found.get("key"));
      assertEquals(1000L, found.get("size"));
      assertEquals(Boolean.TRUE, found.get("isFile"));
      assertEquals(unsigned(crc64(body)), found.get("crc64"));
      assertFalse(found.containsKey("requestId") || found.containsKey("statusCode"),
          found.toString());
      assertEquals(Map.of("found", false),
          NativeKivClient.lookup(run.h(), BUCKET, "obj/none", true));
      backend.assertMissing(() -> NativeKivClient.lookup(run.h(), BUCKET, "obj/none", false));
      run.put("obj/dir/", null);
      HashMap<String, Object> dir = NativeKivClient.lookup(run.h(), BUCKET, "obj/dir/", false);
      assertEquals(Boolean.TRUE, dir.get("found"), dir.toString());
      assertEquals(Boolean.FALSE, dir.get("isFile"), dir.toString());

      HashMap<String, Object> copy =
          NativeKivClient.copyObject(run.h(), BUCKET, "obj/file", BUCKET, "obj/copy", false);
      assertKeys(copy, "etag", "requestId", "statusCode");
      assertRequestInfo(copy, 200);
      run.assertStored("obj/copy", body);

      HashMap<String, Object> append = NativeKivClient.appendObject(run.h(), BUCKET, "obj/app",
          body, true, 0, false, 0, null, null, false);
      assertKeys(append, withCrc32c(append, "hasCrc64", "crc64", "hasCrc32c",
          "nextAppendOffset", "requestId", "statusCode"));
      assertEquals(1000L, append.get("nextAppendOffset"));
      assertCrc64(append, crc64(body));
      assertRequestInfo(append, 200);
      // The internal store's head answer carries no object type: its map says "".
      assertEquals(backend == E2eBackend.INTERNAL ? "" : "Appendable",
          NativeKivClient.headObject(run.h(), BUCKET, "obj/app").get("objectType"));

      HashMap<String, Object> tags = NativeKivClient.getObjectTags(run.h(), BUCKET, "obj/file");
      assertKeys(tags, "tags", "requestId", "statusCode");
      assertEquals(Map.of(), tags.get("tags"));
      assertRequestInfo(tags, 200);
      // Values that are not texts travel as their text, a null one as "".
      Map<Object, Object> values = new java.util.LinkedHashMap<>();
      values.put("team", "storage");
      values.put("count", 5);
      values.put("empty", null);
      putTags(run, "obj/file", values);
      assertEquals(Map.of("team", "storage", "count", "5", "empty", ""),
          NativeKivClient.getObjectTags(run.h(), BUCKET, "obj/file").get("tags"));
      NativeKivClient.deleteObjectTags(run.h(), BUCKET, "obj/file");
      assertEquals(Map.of(),
          NativeKivClient.getObjectTags(run.h(), BUCKET, "obj/file").get("tags"));
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void bucketHeadAndType(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      HashMap<String, Object> head = NativeKivClient.headBucket(run.h(), BUCKET);
      assertKeys(head, "name", "creationDate", "azRedundancy", "bucketType", "projectName",
          "requestId", "statusCode");
      assertEquals(BUCKET, head.get("name"));
      assertRequestInfo(head, 200);
      if (backend == E2eBackend.INTERNAL) {
        // The internal store reports no creation date, and its own bucket kind as the type
        // text, which is no namespace kind.
        assertEquals("", head.get("creationDate"), head.toString());
        assertEquals("normal", head.get("bucketType"), head.toString());
      } else {
        assertEquals("fns", head.get("bucketType"));
      }
      assertEquals("fns", NativeKivClient.getBucketType(run.h(), BUCKET));
      if (backend == E2eBackend.INTERNAL) {
        // Every internal bucket is flat: the type is answered without a request, for any name.
        int sent = E2eSupport.journal(run.started.journal().get()).size();
        assertTrue(sent > 0, "the head is in the journal");
        assertEquals("fns", NativeKivClient.getBucketType(run.h(), "no-such-bucket"));
        assertEquals(sent, E2eSupport.journal(run.started.journal().get()).size());
      }
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void deletesOfOneAndOfManyKeys(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      run.put("del/one", new byte[] {1});
      NativeKivClient.deleteObject(run.h(), BUCKET, "del/one");
      backend.assertMissing(() -> NativeKivClient.headObject(run.h(), BUCKET, "del/one"));

      // Rebuilding the parent keeps "del/sub/" visible after its last child goes.
      run.put("del/sub/child", new byte[] {1});
      NativeKivClient.deleteObjectWithOptions(run.h(), BUCKET, "del/sub/child", true, null);
      assertTrue(isDirectory(run, "del/sub/"));

      run.put("multi/a", new byte[] {1});
      run.put("multi/b", new byte[] {2});
      HashMap<String, Object> multi = NativeKivClient.deleteMultiObjects(run.h(), BUCKET,
          new String[] {"multi/a", "multi/b", "multi/never"});
      assertKeys(multi, "deletedKeys", "errorKeys", "requestId", "statusCode");
      // The internal store has no batch delete: the keys go one DELETE each, in order, and the
      // map carries the request information of the first that succeeded.
      assertRequestInfo(multi, backend == E2eBackend.INTERNAL ? 204 : 200);
      List<String> deleted = new ArrayList<>();
      for (Map<String, Object> entry : maps(multi.get("deletedKeys"))) {
        assertEquals(2, entry.size(), entry.toString());
        assertTrue(entry.get("deleteMarker") instanceof Boolean, entry.toString());
        deleted.add((String) entry.get("key"));
      }
      if (backend == E2eBackend.INTERNAL) {
        assertEquals(List.of("multi/a", "multi/b", "multi/never"), deleted);
      } else {
        assertTrue(deleted.containsAll(List.of("multi/a", "multi/b")), deleted.toString());
      }
      for (Map<String, Object> entry : maps(multi.get("errorKeys"))) {
        assertEquals(3, entry.size(), entry.toString());
      }
      backend.assertMissing(() -> NativeKivClient.headObject(run.h(), BUCKET, "multi/a"));
      backend.assertMissing(() -> NativeKivClient.headObject(run.h(), BUCKET, "multi/b"));
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void multipartEntryMaps(E2eBackend backend, @TempDir Path temp) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      byte[] source = data(3000, 81);
      run.put("mp/source", source);
      HashMap<String, Object> created =
          NativeKivClient.createMultipartUpload(run.h(), BUCKET, "mp/object", "", null, false);
      assertKeys(created, "uploadId", "requestId", "statusCode");
      assertRequestInfo(created, 200);
      String id = (String) created.get("uploadId");
      assertFalse(id.isEmpty());

      byte[] first = data(5 * E2eBackendRun.MIB, 82);
      HashMap<String, Object> p1 =
          NativeKivClient.uploadPart(run.h(), BUCKET, "mp/object", id, 1, first);
      assertKeys(p1, withCrc32c(p1, "partNumber", "etag", "hasCrc64", "crc64", "hasCrc32c",
          "requestId", "statusCode"));
      assertEquals(1L, p1.get("partNumber"));
      assertCrc64(p1, crc64(first));
      assertRequestInfo(p1, 200);

      byte[] second = data(5 * E2eBackendRun.MIB + 11, 83);
      Path file = temp.resolve("part.bin");
      Files.write(file, second);
      HashMap<String, Object> p2 = NativeKivClient.uploadPartFromFile(run.h(), BUCKET,
          "mp/object", id, 2, file.toString(), second.length);
      assertKeys(p2, withCrc32c(p2, "partNumber", "etag", "hasCrc64", "crc64", "hasCrc32c",
          "requestId", "statusCode"));
      assertEquals(2L, p2.get("partNumber"));
      assertCrc64(p2, crc64(second));

      HashMap<String, Object> p3 = NativeKivClient.uploadPartCopy(run.h(), BUCKET, "mp/object",
          BUCKET, "mp/source", id, 3, 1000, 1999);
      assertKeys(p3, "partNumber", "etag", "requestId", "statusCode");
      assertEquals(3L, p3.get("partNumber"));
      assertRequestInfo(p3, 200);

      HashMap<String, Object> uploads =
          NativeKivClient.listMultipartUploads(run.h(), BUCKET, "mp/", null, null, 100);
      assertKeys(uploads, "uploads", "nextKeyMarker", "nextUploadIdMarker", "isTruncated",
          "requestId", "statusCode");
      assertEquals(List.of(Map.of("key", "mp/object", "uploadId", id)), uploads.get("uploads"));
      assertEquals(Boolean.FALSE, uploads.get("isTruncated"));
      assertRequestInfo(uploads, 200);

      HashMap<String, Object> done = NativeKivClient.completeMultipartUpload(run.h(), BUCKET,
          "mp/object", id, new int[] {1, 2, 3}, new String[] {(String) p1.get("etag"),
              (String) p2.get("etag"), (String) p3.get("etag")}, false, null);
      assertKeys(done, withCrc32c(done, "etag", "hasCrc64", "crc64", "hasCrc32c", "requestId",
          "statusCode"));
      ByteArrayOutputStream all = new ByteArrayOutputStream();
      all.write(first);
      all.write(second);
      all.write(source, 1000, 1000);
      assertCrc64(done, crc64(all.toByteArray()));
      assertRequestInfo(done, 200);
      run.assertStored("mp/object", all.toByteArray());
      assertEquals(List.of(), NativeKivClient.listMultipartUploads(run.h(), BUCKET, "mp/", null,
          null, 100).get("uploads"));
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void multipartListingPagesWithMarkersAndAbortEndsAnUpload(E2eBackend backend)
      throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      List<String> expected = new ArrayList<>();
      for (int i = 0; i < 3; i++) {
        String id = (String) NativeKivClient.createMultipartUpload(run.h(), BUCKET, "pages/u" + i,
            null, null, false).get("uploadId");
        expected.add("pages/u" + i + " " + id);
      }
      List<String> seen = new ArrayList<>();
      String keyMarker = null;
      String idMarker = null;
      for (int page = 0; page < 5; page++) {
        HashMap<String, Object> result = NativeKivClient.listMultipartUploads(run.h(), BUCKET,
            "pages/", keyMarker, idMarker, 2);
        for (Map<String, Object> upload : maps(result.get("uploads"))) {
          assertEquals(2, upload.size(), upload.toString());
          seen.add(upload.get("key") + " " + upload.get("uploadId"));
        }
        if (!Boolean.TRUE.equals(result.get("isTruncated"))) break;
        keyMarker = (String) result.get("nextKeyMarker");
        idMarker = (String) result.get("nextUploadIdMarker");
      }
      assertEquals(expected, seen);
      for (String upload : expected) {
        String[] keyAndId = upload.split(" ");
        NativeKivClient.abortMultipartUpload(run.h(), BUCKET, keyAndId[0], keyAndId[1]);
      }
      assertEquals(List.of(), NativeKivClient.listMultipartUploads(run.h(), BUCKET, "pages/",
          null, null, 100).get("uploads"));
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void listObjectsPagesWithPrefixesAndObjectMaps(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      Map<String, byte[]> stored = new TreeMap<>();
      for (String name : List.of("a/1", "a/2", "b/x/1", "c", "d", "e")) {
        stored.put(name, data(100 + name.length(), name.hashCode()));
        run.put(name, stored.get(name));
      }
      HashMap<String, Object> top =
          NativeKivClient.listObjects(run.h(), BUCKET, "", 100, "/", null, null);
      assertKeys(top, "objects", "commonPrefixes", "isTruncated", "nextContinuationToken",
          "requestId", "statusCode");
      assertRequestInfo(top, 200);
      for (Map<String, Object> object : maps(top.get("objects"))) {
        assertListedObject(run, object, stored.get((String) object.get("key")));
      }
      assertEquals(List.of("c", "d", "e"), keysOf(top.get("objects")));
      assertEquals(List.of("a/", "b/"), E2eSupport.prefixesOf(top.get("commonPrefixes")));
      assertEquals(Boolean.FALSE, top.get("isTruncated"));

      // Pages of two, without a delimiter: every key once, in order.
      E2eSupport.ListedPages paged = E2eSupport.listInPages(run.h(), BUCKET, 2);
      assertEquals(new ArrayList<>(stored.keySet()), paged.keys());
      assertEquals(3, paged.pages());

      HashMap<String, Object> after =
          NativeKivClient.listObjects(run.h(), BUCKET, "", -1, "", "", "c");
      assertEquals(List.of("d", "e"), keysOf(after.get("objects")));
      HashMap<String, Object> none =
          NativeKivClient.listObjects(run.h(), BUCKET, "zzz/", 10, "/", null, null);
      assertEquals(List.of(), none.get("objects"));
      assertEquals(List.of(), none.get("commonPrefixes"));
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  @SuppressWarnings("unchecked")
  void listingStreamsGiveEveryObjectAndItsBytes(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      Map<String, byte[]> stored = new TreeMap<>();
      for (int i = 0; i < 9; i++) {
        String key = "dir/" + (i % 3) + "/obj" + i;
        stored.put(key, data(20_000 + i * 1000, 90 + i));
        run.put(key, stored.get(key));
      }

      long list = NativeKivClient.openListStream(run.h(), BUCKET, "dir/", 4, null, false, null,
          null, 2, 3, false, false, 0);
      TreeSet<String> listed = new TreeSet<>();
      try {
        for (;;) {
          HashMap<String, Object> batch = NativeKivClient.nextListBatch(list);
          List<Map<String, Object>> objects = maps(batch.get("objects"));
          List<Long> handles = (List<Long>) batch.get("readStreamHandles");
          if ((Boolean) batch.get("endOfStream")) {
            assertTrue(objects.isEmpty() && handles.isEmpty(), batch.toString());
            break;
          }
          assertEquals(objects.size(), handles.size());
          for (int i = 0; i < objects.size(); i++) {
            String key = (String) objects.get(i).get("key");
            assertListedObject(run, objects.get(i), stored.get(key));
            assertArrayEquals(stored.get(key), E2eSupport.readStreamToEnd(handles.get(i)), key);
            NativeKivClient.closeReadStream(handles.get(i));
            assertTrue(listed.add(key), "twice: " + key);
          }
        }
      } finally {
        NativeKivClient.closeListStream(list);
      }
      assertEquals(stored.keySet(), listed);

      // With a delimiter the folders come as common prefixes, in the batch's own map.
      long folders = NativeKivClient.openListStream(run.h(), BUCKET, "dir/", 100, "/", false,
          null, null, 2, 0, false, false, 0);
      List<String> prefixes = new ArrayList<>();
      try {
        for (;;) {
          HashMap<String, Object> batch = NativeKivClient.nextListBatch(folders);
          if ((Boolean) batch.get("endOfStream")) break;
          assertKeys(batch, "currentPrefix", "currentContinuationToken", "endOfStream",
              "objects", "commonPrefixes", "readStreamHandles");
          assertEquals("dir/", batch.get("currentPrefix"));
          assertEquals(List.of(), batch.get("objects"));
          prefixes.addAll(E2eSupport.prefixesOf(batch.get("commonPrefixes")));
        }
      } finally {
        NativeKivClient.closeListStream(folders);
      }
      assertEquals(List.of("dir/0/", "dir/1/", "dir/2/"), prefixes);

      long versions = NativeKivClient.openListVersionStream(run.h(), BUCKET, "dir/", 4, null,
          false, null, null, 2, 2, false, false, 0);
      TreeSet<String> versioned = new TreeSet<>();
      try {
        for (;;) {
          HashMap<String, Object> batch = NativeKivClient.nextListVersionBatch(versions);
          if ((Boolean) batch.get("endOfStream")) break;
          List<Map<String, Object>> entries = maps(batch.get("versions"));
          List<Long> handles = (List<Long>) batch.get("readStreamHandles");
          assertEquals(entries.size(), handles.size());
          for (int i = 0; i < entries.size(); i++) {
            String key = (String) entries.get(i).get("key");
            assertListedVersion(run, entries.get(i), stored.get(key));
            assertArrayEquals(stored.get(key), E2eSupport.readStreamToEnd(handles.get(i)), key);
            NativeKivClient.abortReadStream(handles.get(i));
            assertTrue(versioned.add(key), "twice: " + key);
          }
        }
      } finally {
        NativeKivClient.closeListVersionStream(versions);
      }
      assertEquals(stored.keySet(), versioned);

      long walk = NativeKivClient.openWalkStream(run.h(), BUCKET, "dir/", 2, false, 0);
      TreeSet<String> walked = new TreeSet<>();
      try {
        for (;;) {
          HashMap<String, Object> batch = NativeKivClient.nextWalkBatch(walk);
          if ((Boolean) batch.get("endOfStream")) break;
          for (Map<String, Object> o : maps(batch.get("objects"))) {
            assertTrue(walked.add((String) o.get("key")), "twice: " + o.get("key"));
          }
        }
      } finally {
        NativeKivClient.closeWalkStream(walk);
      }
      assertEquals(stored.keySet(), walked);
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void pathEntriesOnAFlatBucket(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      long h = run.h();
      String text = NativeKivClient.mkdir(h, BUCKET, "mk/a/b",
          new NativeMkdirOptions().setCreateParents(true));
      assertTrue(text != null);
      assertTrue(isDirectory(run, "mk/a/b/"));
      assertTrue(isDirectory(run, "mk/a/"));
      assertThrows(NativeKivException.class, () -> NativeKivClient.mkdir(h, BUCKET, "mk/a/b",
          new NativeMkdirOptions().setCreateParents(true)
              .setCheckExistsMode(NativeMkdirOptions.CHECK_EXISTS_FORBID)));
      NativeKivClient.mkdir(h, BUCKET, "mk/a/b", new NativeMkdirOptions().setCreateParents(true)
          .setCheckExistsMode(NativeMkdirOptions.CHECK_EXISTS_SKIP));

      NativeKivClient.mkdir(h, BUCKET, "tree/sub", new NativeMkdirOptions().setCreateParents(true));
      run.put("tree/x", new byte[] {1});
      run.put("tree/sub/y", new byte[] {2});
      // Not recursive: a folder with children is refused and stays whole.
      assertThrows(NativeKivException.class, () -> NativeKivClient.deleteFolder(h, BUCKET,
          "tree/", false, EntryFailures.deleteOptions()));
      run.assertStored("tree/x", new byte[] {1});
      NativeKivClient.deleteFolder(h, BUCKET, "tree/", true, EntryFailures.deleteOptions());
      backend.assertMissing(() -> NativeKivClient.headObject(h, BUCKET, "tree/x"));
      backend.assertMissing(() -> NativeKivClient.headObject(h, BUCKET, "tree/sub/y"));
      assertFalse(isDirectory(run, "tree/"));

      byte[] body = data(2048, 84);
      run.put("rp/file", body);
      NativeKivClient.renamePath(h, BUCKET, "rp/file", BUCKET, "rp/moved", false, false, false,
          false, EntryFailures.deleteOptions());
      run.assertStored("rp/moved", body);
      backend.assertMissing(() -> NativeKivClient.headObject(h, BUCKET, "rp/file"));

      // A folder on a flat bucket moves entry by entry.
      NativeKivClient.mkdir(h, BUCKET, "rp/dir", new NativeMkdirOptions().setCreateParents(true));
      run.put("rp/dir/a", new byte[] {1});
      run.put("rp/dir/b/c", new byte[] {2});
      NativeKivException refused = assertThrows(NativeKivException.class,
          () -> NativeKivClient.renamePath(h, BUCKET, "rp/dir/", BUCKET, "rp/dir2/", false,
              false, false, false, EntryFailures.deleteOptions()));
      assertEquals("rename folder is not allowed, cause: -3", refused.getMessage());
      NativeKivClient.renamePathWithOptions(h, BUCKET, "rp/dir/", BUCKET, "rp/dir2/", true,
          false, false, false, EntryFailures.deleteOptions(), true, null);
      run.assertStored("rp/dir2/a", new byte[] {1});
      run.assertStored("rp/dir2/b/c", new byte[] {2});
      backend.assertMissing(() -> NativeKivClient.headObject(h, BUCKET, "rp/dir/a"));
      assertTrue(isDirectory(run, "rp/"));
    }
  }

  private static final List<String> WRITE_STREAM_KEYS =
      List.of("bucket", "key", "etag", "offset", "hasCrc64", "crc64", "hasCrc32c", "isClosed");

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void streamStatusAndCloseMaps(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      byte[] first = data(5 * E2eBackendRun.MIB + 9, 85);
      long out = NativeKivClient.openPutStream(run.h(), BUCKET, "st/put", null, null, false);
      NativeKivClient.writeStream(out, first, 0, first.length);
      HashMap<String, Object> writing = NativeKivClient.getWriteStreamStatus(out);
      assertKeys(writing, keysWithOptional(writing, WRITE_STREAM_KEYS));
      assertEquals((long) first.length, writing.get("offset"));
      assertEquals(Boolean.FALSE, writing.get("isClosed"));
      HashMap<String, Object> closed = NativeKivClient.closeWriteStream(out);
      assertEquals((long) first.length, closed.get("offset"), closed.toString());
      assertEquals(unsigned(crc64(first)), closed.get("crc64"), closed.toString());
      assertEquals(NativeKivClient.headObject(run.h(), BUCKET, "st/put").get("etag"),
          closed.get("etag"), closed.toString());

      // An append stream on an appendable object continues it.
      NativeKivClient.appendObject(run.h(), BUCKET, "st/app", first, true, 0, false, 0, null,
          null, false);
      HashMap<String, Object> head = NativeKivClient.headObject(run.h(), BUCKET, "st/app");
      long more = NativeKivClient.openAppendStreamV2(run.h(), BUCKET, "st/app",
          (String) head.get("etag"), first.length, crc64(first), new NativeWriteOptions());
      byte[] tail = data(4 * E2eBackendRun.MIB + 3, 86);
      NativeKivClient.writeStream(more, tail, 0, tail.length);
      HashMap<String, Object> appended = NativeKivClient.closeWriteStream(more);
      ByteArrayOutputStream whole = new ByteArrayOutputStream();
      whole.write(first);
      whole.write(tail);
      assertEquals((long) whole.size(), appended.get("offset"), appended.toString());
      assertEquals(unsigned(crc64(whole.toByteArray())), appended.get("crc64"));
      run.assertStored("st/app", whole.toByteArray());

      long in = NativeKivClient.openReadStream(run.h(), BUCKET, "st/put",
          (String) closed.get("etag"), true, first.length, true, crc64(first), true, false, false,
          0);
      try {
        assertEquals(1000, NativeKivClient.readStream(in, 0, 1000, false).length);
        HashMap<String, Object> reading = NativeKivClient.getReadStreamStatus(in);
        assertEquals(BUCKET, reading.get("bucket"));
        assertEquals("st/put", reading.get("key"));
        assertEquals(Boolean.TRUE, reading.get("hasSize"));
        assertEquals((long) first.length, reading.get("size"));
        assertEquals(unsigned(crc64(first)), reading.get("crc64"));
        assertEquals(Boolean.FALSE, reading.get("isClosed"));
      } finally {
        NativeKivClient.closeReadStream(in);
      }
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void truncateAndConcatAnswers(E2eBackend backend, @TempDir Path temp) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET, temp)) {
      long h = run.h();
      byte[] body = data(1000, 87);
      run.put("tc/same", body);
      Object etag = NativeKivClient.headObject(h, BUCKET, "tc/same").get("etag");
      NativeKivClient.truncate(h, BUCKET, "tc/same", 1, body.length);
      assertEquals(etag, NativeKivClient.headObject(h, BUCKET, "tc/same").get("etag"));
      NativeKivException larger = assertThrows(NativeKivException.class,
          () -> NativeKivClient.truncate(h, BUCKET, "tc/same", 2, 1001));
      assertEquals("the size of key is less than new_size, bucket: " + BUCKET
          + ", key: tc/same, size: 1000", larger.getMessage());
      backend.assertMissing(() -> NativeKivClient.truncate(h, BUCKET, "tc/missing", 3, 0));
      int sent = E2eSupport.journal(run.started.journal().get()).size();
      assertTrue(sent > 0, "the requests so far are in the journal");
      NativeKivException slash = assertThrows(NativeKivException.class,
          () -> NativeKivClient.truncate(h, BUCKET, "dir/", 4, 0));
      assertEquals("key is invalid, bucket: " + BUCKET + ", key: dir/", slash.getMessage());
      assertEquals(sent, E2eSupport.journal(run.started.journal().get()).size());

      byte[] a = data(1500, 88);
      run.put("tc/a", a);
      run.put("tc/empty", new byte[0]);
      HashMap<String, Object> result = NativeKivClient.concat(h, BUCKET, "tc/same",
          new String[] {BUCKET, BUCKET}, new String[] {"tc/a", "tc/empty"});
      ByteArrayOutputStream all = new ByteArrayOutputStream();
      all.write(body);
      all.write(a);
      assertKeys(result, keysWithOptional(result, List.of("bucket", "key", "etag", "size",
          "hasCrc64", "crc64", "hasCrc32c", "objectType"), "lastModified", "storageClass"));
      assertEquals(BUCKET, result.get("bucket"));
      assertEquals("tc/same", result.get("key"));
      assertEquals((long) all.size(), result.get("size"));
      assertCrc64(result, crc64(all.toByteArray()));
      run.assertStored("tc/same", all.toByteArray());
      run.assertStored("tc/a", a);
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void optionFormsOfTheEntriesAndRangeEdges(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      long h = run.h();
      byte[] body = data(10_000, 89);
      NativeWriteOptions standard = new NativeWriteOptions().setStorageClass("STANDARD")
          .setContentType("text/plain").setCannedAcl("private");
      assertCrc64(NativeKivClient.putObjectV2(h, BUCKET, "v2/put", body, standard), crc64(body));
      run.assertStored("v2/put", body);
      assertEquals(0, NativeKivClient.readObjectRange(h, BUCKET, "v2/put", 20_000, -1).length);
      assertEquals(0, NativeKivClient.readObjectRange(h, BUCKET, "v2/put", 5, 0).length);
      E2eSupport.assertRangeRead(body,
          NativeKivClient.readObjectRange(h, BUCKET, "v2/put", 9_990, 100), 9_990, "tail");

      HashMap<String, Object> first = NativeKivClient.appendObjectV2(h, BUCKET, "v2/app", body,
          true, 0, false, 0, new NativeWriteOptions());
      HashMap<String, Object> second = NativeKivClient.appendObjectV2(h, BUCKET, "v2/app", body,
          true, body.length, true, crc64(body), new NativeWriteOptions());
      assertEquals((long) body.length, first.get("nextAppendOffset"));
      assertEquals(2L * body.length, second.get("nextAppendOffset"));

      assertKeys(NativeKivClient.copyObjectV2(h, BUCKET, "v2/put", BUCKET, "v2/copy", standard),
          "etag", "requestId", "statusCode");
      run.assertStored("v2/copy", body);

      String id = (String) NativeKivClient.createMultipartUploadV2(h, BUCKET, "v2/mpu",
          standard).get("uploadId");
      HashMap<String, Object> part = NativeKivClient.uploadPart(h, BUCKET, "v2/mpu", id, 1, body);
      NativeKivClient.completeMultipartUpload(h, BUCKET, "v2/mpu", id, new int[] {1},
          new String[] {(String) part.get("etag")}, false, null);
      run.assertStored("v2/mpu", body);

      NativeKivClient.deleteObjectWithOptions(h, BUCKET, "v2/copy", false, "private");
      backend.assertMissing(() -> NativeKivClient.headObject(h, BUCKET, "v2/copy"));
      NativeKivClient.mkdir(h, BUCKET, "v2/parent/child",
          new NativeMkdirOptions().setCreateParents(true));
      NativeKivClient.deleteFolderWithOptions(h, BUCKET, "v2/parent/child/", false,
          EntryFailures.deleteOptions(), true, "private");
      assertFalse(isDirectory(run, "v2/parent/child/"));
      assertTrue(isDirectory(run, "v2/parent/"));
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void pendingUploadsCommitAndAbort(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      long h = run.h();
      byte[] bytes = data(9 * E2eBackendRun.MIB + 1, 90);
      long stream = NativeKivClient.openPutStream(h, BUCKET, "pending/one", null, null, false);
      NativeKivClient.writeStream(stream, bytes, 0, bytes.length);
      byte[] record = NativeKivClient.finishWriteStream(stream);
      backend.assertMissing(() -> NativeKivClient.headObject(h, BUCKET, "pending/one"));
      NativeKivClient.commitPendingUpload(h, record);
      run.assertStored("pending/one", bytes);
      // A second commit of the same record finds the upload gone. The public-cloud store says so
      // with the ec that lets the commit recognise the object as its own; the internal store's
      // NoSuchUpload carries another ec, so there the commit fails and the object stays as it is.
      if (backend == E2eBackend.INTERNAL) {
        NativeKivException gone = assertThrows(NativeKivException.class,
            () -> NativeKivClient.commitPendingUpload(h, record));
        assertEquals(404, gone.getStatusCode(), gone.getMessage());
        assertEquals("the specified multipart upload does not exist", gone.getMessage());
      } else {
        NativeKivClient.commitPendingUpload(h, record);
      }
      run.assertStored("pending/one", bytes);

      long aborted = NativeKivClient.openPutStream(h, BUCKET, "pending/gone", null, null, false);
      NativeKivClient.writeStream(aborted, bytes, 0, bytes.length);
      byte[] abandoned = NativeKivClient.finishWriteStream(aborted);
      NativeKivClient.abortPendingUpload(h, abandoned);
      assertThrows(NativeKivException.class, () -> NativeKivClient.commitPendingUpload(h,
          abandoned));
      backend.assertMissing(() -> NativeKivClient.headObject(h, BUCKET, "pending/gone"));
      assertEquals(List.of(), NativeKivClient.listMultipartUploads(h, BUCKET, "pending/", null,
          null, 100).get("uploads"));
    }
  }
}
