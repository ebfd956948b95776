package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.assertMissing;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.count;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Bytes and CRC-64 through the whole stack: puts read back whole and by range, a 25 MiB
 * multipart upload, appends at offsets, copies and renames on flat and hierarchical buckets, and
 * folder deletes and renames of 1,000 keys with the requests they cost counted in the journal.
 */
class E2eDataIntegrityTest {
  private static final String FNS = "data-fns";
  private static final String HNS = "data-hns";
  private static final int MIB = 1 << 20;
  private static KivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(FNS + ":fns", HNS + ":hns");
    client = TestClients.create(E2eSupport.config(emulator).setPartSize(4 * MIB)
        .setRequestTimeoutMs(30_000));
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  private static long h() {
    return client.handle();
  }

  private static byte[] readAll(String bucket, String key, int chunk) {
    return E2eSupport.readAll(h(), bucket, key, chunk);
  }

  private static void assertStored(String bucket, String key, byte[] expected) {
    HashMap<String, Object> head = NativeKivClient.headObject(h(), bucket, key);
    assertEquals((long) expected.length, head.get("size"), key);
    assertEquals(unsigned(crc64(expected)), head.get("crc64"), key);
    byte[] back = readAll(bucket, key, 1 << 18);
    assertEquals(expected.length, back.length, key);
    assertTrue(Arrays.equals(expected, back), key + ": bytes differ");
  }

  @Test
  void putReadsBackWholeAndByRange() {
    byte[] body = data(5 * MIB + 12_345, 30);
    HashMap<String, Object> put =
        NativeKivClient.putObject(h(), FNS, "whole", body, null, null, false);
    assertEquals(unsigned(crc64(body)), put.get("crc64"));
    assertStored(FNS, "whole", body);
    long[][] ranges = {{0, 1}, {1, 4096}, {MIB - 7, 14}, {4 * MIB - 1, MIB + 2},
        {body.length - 100, 100}};
    for (long[] r : ranges) {
      byte[] got = NativeKivClient.readObjectRange(h(), FNS, "whole", r[0], r[1]);
      E2eSupport.assertRangeRead(body, got, r[0], "range " + r[0] + "+" + r[1]);
    }
    // Odd read sizes across the stream's chunks.
    assertArrayEquals(body, readAll(FNS, "whole", 777_777));
  }

  @Test
  void multipartUploadOf25MibInThreeParts() {
    byte[] body = data(25 * MIB, 31);
    int[][] parts = {{0, 10 * MIB}, {10 * MIB, 20 * MIB}, {20 * MIB, 25 * MIB}};
    String id = (String) NativeKivClient.createMultipartUpload(h(), FNS, "mpu25", null, null,
        false).get("uploadId");
    String[] etags = new String[3];
    for (int i = 0; i < 3; i++) {
      byte[] part = Arrays.copyOfRange(body, parts[i][0], parts[i][1]);
      HashMap<String, Object> up = NativeKivClient.uploadPart(h(), FNS, "mpu25", id, i + 1, part);
      assertEquals(unsigned(crc64(part)), up.get("crc64"), "part " + (i + 1));
      etags[i] = (String) up.get("etag");
    }
    HashMap<String, Object> done = NativeKivClient.completeMultipartUpload(h(), FNS, "mpu25", id,
        new int[] {1, 2, 3}, etags, false, null);
    assertEquals(unsigned(crc64(body)), done.get("crc64"));
    assertStored(FNS, "mpu25", body);
  }

  @Test
  void appendsAtOffsets() {
    for (String bucket : List.of(FNS, HNS)) {
      ByteArrayOutputStream all = new ByteArrayOutputStream();
      int[] sizes = {1, 4096, 0, 65_537, 3 * MIB + 5, 17};
      for (int i = 0; i < sizes.length; i++) {
        byte[] piece = data(sizes[i], 40 + i);
        long offset = all.size();
        HashMap<String, Object> r = NativeKivClient.appendObject(h(), bucket, "appended", piece,
            true, offset, offset > 0, crc64(all.toByteArray()), null, null, false);
        all.write(piece, 0, piece.length);
        assertEquals((long) all.size(), r.get("nextAppendOffset"), bucket + " append " + i);
        assertEquals(unsigned(crc64(all.toByteArray())), r.get("crc64"), bucket + " append " + i);
      }
      // An offset past the end is refused and changes nothing (on a flat bucket also one
      // before the end; a hierarchical bucket writes there, as a modify).
      byte[] before = all.toByteArray();
      long[] wrong = bucket.equals(FNS) ? new long[] {3, before.length + 10}
                                        : new long[] {before.length + 10};
      for (long offset : wrong) {
        NativeKivException e = assertThrows(NativeKivException.class,
            () -> NativeKivClient.appendObject(h(), bucket, "appended", new byte[] {9}, true,
                offset, false, 0, null, null, false));
        assertEquals(409, e.getStatusCode(), e.getMessage());
      }
      assertStored(bucket, "appended", before);
    }
  }

  @Test
  void copiesAndRenamesKeepTheBytes() {
    byte[] body = data(9 * MIB + 3, 50);
    NativeKivClient.putObject(h(), FNS, "cr/src", body, null, null, false);
    NativeKivClient.copyObject(h(), FNS, "cr/src", HNS, "cr/copy", false);
    assertStored(HNS, "cr/copy", body);
    NativeKivClient.copyObject(h(), HNS, "cr/copy", HNS, "cr/copy2", false);
    assertStored(HNS, "cr/copy2", body);
    for (String bucket : List.of(FNS, HNS)) {
      String from = bucket.equals(FNS) ? "cr/src" : "cr/copy";
      NativeKivClient.renameObject(h(), bucket, from, "cr/renamed/obj", true, false);
      assertStored(bucket, "cr/renamed/obj", body);
      assertMissing(() -> NativeKivClient.headObject(h(), bucket, from));
      NativeKivClient.renamePath(h(), bucket, "cr/renamed/obj", bucket, "cr/again", false, false,
          true, false, EntryFailures.deleteOptions());
      assertStored(bucket, "cr/again", body);
    }
  }

  private static List<String> tree(String prefix) {
    List<String> keys = new ArrayList<>();
    for (int i = 0; i < 1000; i++) keys.add(prefix + "d" + (i % 10) + "/k" + i);
    return keys;
  }

  private static void putAll(String bucket, List<String> keys) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(8);
    try {
      List<Future<?>> done = new ArrayList<>();
      for (String key : keys) {
        done.add(pool.submit(() -> NativeKivClient.putObject(h(), bucket, key,
            key.getBytes(), null, null, false)));
      }
      for (Future<?> f : done) f.get();
    } finally {
      pool.shutdown();
    }
  }

  private static List<String> listAll(String bucket, String prefix) {
    List<String> out = new ArrayList<>();
    String token = null;
    for (;;) {
      HashMap<String, Object> page =
          NativeKivClient.listObjects(h(), bucket, prefix, 1000, null, token, null);
      for (Object o : (List<?>) page.get("objects")) {
        String key = (String) ((Map<?, ?>) o).get("key");
        if (!key.endsWith("/")) out.add(key);
      }
      if (!Boolean.TRUE.equals(page.get("isTruncated"))) return out;
      token = (String) page.get("nextContinuationToken");
    }
  }

  @Test
  void folderDeleteOfAThousandKeys() throws Exception {
    NativeDeleteOptions batches = new NativeDeleteOptions(100, 3, 10L, 1000, new String[0]);
    List<String> keys = tree("del1k/");
    putAll(FNS, keys);
    emulator.clearJournal();
    NativeKivClient.deleteFolder(h(), FNS, "del1k/", true, batches);
    List<E2eSupport.Request> journal = E2eSupport.journal(emulator);
    long batchDeletes = count(journal, "DeleteMultiObjects");
    assertTrue(batchDeletes >= 10 && batchDeletes <= 11, "DeleteMultiObjects " + batchDeletes);
    long lists = count(journal, "ListObjectsType2");
    assertTrue(lists >= 1 && lists <= 3, "ListObjectsType2 " + lists);
    assertTrue(count(journal, "DeleteObject") <= 1, E2eSupport.operations(journal).toString());
    assertEquals(List.of(), listAll(FNS, "del1k/"));

    putAll(HNS, keys);
    emulator.clearJournal();
    NativeKivClient.deleteFolder(h(), HNS, "del1k/", true, batches);
    journal = E2eSupport.journal(emulator);
    assertEquals(1, count(journal, "DeleteObject"), journal.toString());
    assertEquals(0, count(journal, "DeleteMultiObjects"), journal.toString());
    assertMissing(() -> NativeKivClient.headObject(h(), HNS, "del1k/d3/k3"));
  }

  @Test
  void folderRenameOfAThousandKeys() throws Throwable {
    List<String> keys = tree("ren1k/");
    List<String> moved = new ArrayList<>();
    for (String k : keys) moved.add("moved1k/" + k.substring("ren1k/".length()));
    moved.sort(null);
    NativeDeleteOptions batches = new NativeDeleteOptions(100, 3, 10L, 1000, new String[0]);

    putAll(FNS, keys);
    NativeKivClient.mkdir(h(), FNS, "ren1k/", new NativeMkdirOptions());
    emulator.clearJournal();
    E2eSupport.withJournal(emulator, () -> NativeKivClient.renamePath(h(), FNS, "ren1k/", FNS,
        "moved1k/", true, false, true, false, batches));
    List<E2eSupport.Request> journal = E2eSupport.journal(emulator);
    long perKey = count(journal, "RenameObject") + count(journal, "CopyObject");
    assertTrue(perKey >= 1000 && perKey <= 1011, "per-key requests " + perKey);
    long batchDeletes = count(journal, "DeleteMultiObjects");
    assertTrue(batchDeletes <= 11, "DeleteMultiObjects " + batchDeletes);
    List<String> listed = listAll(FNS, "moved1k/");
    listed.sort(null);
    assertEquals(moved, listed);
    assertEquals(List.of(), listAll(FNS, "ren1k/"));
    assertArrayEquals("ren1k/d7/k777".getBytes(),
        NativeKivClient.readObjectRange(h(), FNS, "moved1k/d7/k777", 0, -1));

    putAll(HNS, keys);
    NativeKivClient.mkdir(h(), HNS, "ren1k/", new NativeMkdirOptions());
    emulator.clearJournal();
    E2eSupport.withJournal(emulator, () -> NativeKivClient.renamePath(h(), HNS, "ren1k/", HNS,
        "moved1k/", true, false, true, false, batches));
    journal = E2eSupport.journal(emulator);
    assertEquals(1, count(journal, "RenameObject"), journal.toString());
    assertEquals(0, count(journal, "CopyObject"), journal.toString());
    listed = listAll(HNS, "moved1k/");
    listed.sort(null);
    assertEquals(moved, listed);
    assertArrayEquals("ren1k/d7/k777".getBytes(),
        NativeKivClient.readObjectRange(h(), HNS, "moved1k/d7/k777", 0, -1));
  }
}
