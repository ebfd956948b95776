package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertCrc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertKeys;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertLastModified;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertMissing;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertRequestInfo;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertServiceFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Path, bucket, tag and symbolic-link entries against the emulator, on a flat and a hierarchical
 * bucket: what each does to the stored objects and the exact keys of its result map.
 */
class E2ePathBucketEntriesTest {
  private static final String FNS = "paths-fns";
  private static final String HNS = "paths-hns";
  private static KivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(FNS + ":fns", HNS + ":hns");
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

  private static void put(String bucket, String key, byte[] body) {
    NativeKivClient.putObject(h(), bucket, key, body, null, null, false);
  }

  private static byte[] read(String bucket, String key) {
    return NativeKivClient.readObjectRange(h(), bucket, key, 0, -1);
  }

  private static boolean isDirectory(String bucket, String key) {
    HashMap<String, Object> found = NativeKivClient.lookup(h(), bucket, key, true);
    return Boolean.TRUE.equals(found.get("found")) && Boolean.FALSE.equals(found.get("isFile"));
  }

  @Test
  void mkdirCreatesMarkersAndHonoursTheExistenceCheck() {
    for (String bucket : List.of(FNS, HNS)) {
      String text = NativeKivClient.mkdir(h(), bucket, "mk/a/b",
          new NativeMkdirOptions().setCreateParents(true).setUserMetadata(Map.of("m", "v")));
      assertTrue(text != null, bucket);
      assertTrue(isDirectory(bucket, "mk/a/b/"), bucket);
      assertTrue(isDirectory(bucket, "mk/a/"), bucket);
      NativeKivException e = assertThrows(NativeKivException.class,
          () -> NativeKivClient.mkdir(h(), bucket, "mk/a/b", new NativeMkdirOptions()
              .setCreateParents(true).setCheckExistsMode(NativeMkdirOptions.CHECK_EXISTS_FORBID)));
      assertTrue(!e.getMessage().isEmpty(), bucket);
      NativeKivClient.mkdir(h(), bucket, "mk/a/b", new NativeMkdirOptions()
          .setCreateParents(true).setCheckExistsMode(NativeMkdirOptions.CHECK_EXISTS_SKIP));
    }
  }

  @Test
  void deleteFolderRemovesTheTreeOnBothBucketKinds() {
    for (String bucket : List.of(FNS, HNS)) {
      NativeKivClient.mkdir(h(), bucket, "tree", new NativeMkdirOptions().setCreateParents(true));
      put(bucket, "tree/x", new byte[] {1});
      put(bucket, "tree/sub/y", new byte[] {2});
      NativeKivClient.mkdir(h(), bucket, "tree/sub", new NativeMkdirOptions().setCreateParents(true));
      // Not recursive: a folder with children is refused and stays whole.
      assertThrows(NativeKivException.class, () -> NativeKivClient.deleteFolder(h(), bucket,
          "tree/", false, EntryFailures.deleteOptions()));
      assertArrayEquals(new byte[] {1}, read(bucket, "tree/x"));
      NativeKivClient.deleteFolder(h(), bucket, "tree/", true, EntryFailures.deleteOptions());
      assertMissing(() -> NativeKivClient.headObject(h(), bucket, "tree/x"));
      assertMissing(() -> NativeKivClient.headObject(h(), bucket, "tree/sub/y"));

      NativeKivClient.mkdir(h(), bucket, "parent/child", new NativeMkdirOptions()
          .setCreateParents(true));
      NativeKivClient.deleteFolderWithOptions(h(), bucket, "parent/child/", false,
          EntryFailures.deleteOptions(), true, "private");
      assertTrue(isDirectory(bucket, "parent/"), bucket);
    }
  }

  @Test
  void renamePathMovesFilesAndFolders() {
    for (String bucket : List.of(FNS, HNS)) {
      byte[] body = data(2048, 7);
      put(bucket, "rp/file", body);
      NativeKivClient.renamePath(h(), bucket, "rp/file", bucket, "rp/moved", false, false, false,
          false, EntryFailures.deleteOptions());
      assertArrayEquals(body, read(bucket, "rp/moved"));
      assertMissing(() -> NativeKivClient.headObject(h(), bucket, "rp/file"));

      NativeKivClient.mkdir(h(), bucket, "rp/dir", new NativeMkdirOptions().setCreateParents(true));
      put(bucket, "rp/dir/a", new byte[] {1});
      put(bucket, "rp/dir/b/c", new byte[] {2});
      NativeKivException refused = assertThrows(NativeKivException.class,
          () -> NativeKivClient.renamePath(h(), bucket, "rp/dir/", bucket, "rp/dir2/", false,
              false, false, false, EntryFailures.deleteOptions()));
      assertEquals("rename folder is not allowed, cause: -3", refused.getMessage());
      NativeKivClient.renamePathWithOptions(h(), bucket, "rp/dir/", bucket, "rp/dir2/", true,
          false, true, false, EntryFailures.deleteOptions(), true, null);
      assertArrayEquals(new byte[] {1}, read(bucket, "rp/dir2/a"));
      assertArrayEquals(new byte[] {2}, read(bucket, "rp/dir2/b/c"));
      assertMissing(() -> NativeKivClient.headObject(h(), bucket, "rp/dir/a"));
    }
    // Into the other bucket: copied, then the source removed.
    byte[] body = data(100, 8);
    put(FNS, "cross/src", body);
    NativeKivClient.renamePath(h(), FNS, "cross/src", HNS, "cross/dst", false, false, true, false,
        EntryFailures.deleteOptions());
    assertArrayEquals(body, read(HNS, "cross/dst"));
    assertMissing(() -> NativeKivClient.headObject(h(), FNS, "cross/src"));
  }

  @Test
  void truncateShortensThroughTheRandomWriteContext(@TempDir Path temp) {
    long handle = NativeKivClient.createV2WithContext(E2eSupport.config(emulator), 0, 3,
        new NativeKivClientContext().setTempDirectory(temp.toString()).setTempQuotaBytes(64 << 20));
    try {
      byte[] body = data(1000, 9);
      put(FNS, "trunc", body);
      NativeKivClient.truncate(handle, FNS, "trunc", 1, 1000);
      assertArrayEquals(body, read(FNS, "trunc"));
      NativeKivException grow = assertThrows(NativeKivException.class,
          () -> NativeKivClient.truncate(handle, FNS, "trunc", 1, 2000));
      assertTrue(grow.getMessage().startsWith("the size of key is less than new_size"),
          grow.getMessage());
      NativeKivClient.truncate(handle, FNS, "trunc", 1, 400);
      assertArrayEquals(Arrays.copyOf(body, 400), read(FNS, "trunc"));
    } finally {
      NativeKivClient.destroy(handle);
    }
  }

  @Test
  void concatAppendsTheSourcesInOrder() {
    byte[] target = data(300, 9);
    byte[] a = data(1500, 10);
    byte[] b = data(700, 11);
    put(FNS, "cat/target", target);
    put(FNS, "cat/a", a);
    put(HNS, "cat/b", b);
    put(FNS, "cat/empty", new byte[0]);
    HashMap<String, Object> result = NativeKivClient.concat(h(), FNS, "cat/target",
        new String[] {FNS, FNS, HNS, FNS}, new String[] {"cat/a", "cat/empty", "cat/b", "cat/a"});
    byte[] all = new byte[300 + 1500 + 700 + 1500];
    System.arraycopy(target, 0, all, 0, 300);
    System.arraycopy(a, 0, all, 300, 1500);
    System.arraycopy(b, 0, all, 1800, 700);
    System.arraycopy(a, 0, all, 2500, 1500);
    List<String> keys = new ArrayList<>(List.of("bucket", "key", "etag", "size", "hasCrc64",
        "crc64", "hasCrc32c", "objectType"));
    for (String optional : List.of("crc32c", "lastModified", "storageClass")) {
      if (result.containsKey(optional)) keys.add(optional);
    }
    assertKeys(result, keys.toArray(new String[0]));
    assertEquals(FNS, result.get("bucket"));
    assertEquals("cat/target", result.get("key"));
    assertEquals((long) all.length, result.get("size"));
    assertCrc64(result, crc64(all));
    assertArrayEquals(all, read(FNS, "cat/target"));
    assertArrayEquals(a, read(FNS, "cat/a"));
  }

  @Test
  void bucketEntries() {
    assertEquals("fns", NativeKivClient.getBucketType(h(), FNS));
    assertEquals("hns", NativeKivClient.getBucketType(h(), HNS));
    NativeKivClient.createBucket(h(), "made-by-test");
    assertEquals("fns", NativeKivClient.getBucketType(h(), "made-by-test"));
    HashMap<String, Object> head = NativeKivClient.headBucket(h(), "made-by-test");
    assertKeys(head, "name", "creationDate", "azRedundancy", "bucketType", "projectName",
        "requestId", "statusCode");
    assertEquals("made-by-test", head.get("name"));
    assertEquals("fns", head.get("bucketType"));
    assertRequestInfo(head, 200);
    assertServiceFailure(409, "BucketAlreadyOwnedByYou",
        () -> NativeKivClient.createBucket(h(), "made-by-test"));
    NativeKivClient.deleteBucket(h(), "made-by-test");
    assertServiceFailure(404, null, () -> NativeKivClient.headBucket(h(), "made-by-test"));
    assertEquals("hns", NativeKivClient.headBucket(h(), HNS).get("bucketType"));
  }

  @Test
  @SuppressWarnings({"unchecked", "rawtypes"})
  void tagEntries() {
    put(FNS, "tagged", new byte[] {1});
    Map<Object, Object> tags = new LinkedHashMap<>();
    tags.put("team", "storage");
    tags.put("count", 5);
    tags.put("empty", null);
    NativeKivClient.putObjectTags(h(), FNS, "tagged", (Map) tags);
    HashMap<String, Object> got = NativeKivClient.getObjectTags(h(), FNS, "tagged");
    assertKeys(got, "tags", "requestId", "statusCode");
    assertRequestInfo(got, 200);
    assertEquals(HashMap.class, got.get("tags").getClass());
    assertEquals(Map.of("team", "storage", "count", "5", "empty", ""), got.get("tags"));
    NativeKivClient.deleteObjectTags(h(), FNS, "tagged");
    assertEquals(Map.of(), NativeKivClient.getObjectTags(h(), FNS, "tagged").get("tags"));
  }

  @Test
  void symlinkEntries() {
    byte[] body = data(64, 12);
    put(FNS, "link/target", body);
    HashMap<String, Object> made = NativeKivClient.putSymlink(h(), FNS, "link/name",
        new NativeSymlinkOptions().setTargetBucket(FNS).setTargetKey("link/target")
            .setUserMetadata(Map.of("k", "v")));
    assertKeys(made, "requestId", "statusCode");
    assertRequestInfo(made, 200);
    HashMap<String, Object> link = NativeKivClient.getSymlink(h(), FNS, "link/name");
    List<String> keys = new ArrayList<>(List.of("targetBucket", "targetKey", "requestId",
        "statusCode"));
    if (link.containsKey("lastModified")) {
      keys.add("lastModified");
      assertLastModified(link.get("lastModified"));
    }
    assertKeys(link, keys.toArray(new String[0]));
    assertEquals(FNS, link.get("targetBucket"));
    assertEquals("link/target", link.get("targetKey"));
    assertRequestInfo(link, 200);
    NativeKivException notLink = assertServiceFailure(400, "NotSymlink",
        () -> NativeKivClient.getSymlink(h(), FNS, "link/target"));
    assertEquals("0017-00000013", notLink.getEc());
  }
}
