package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.count;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Set;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Write streams from Java against the emulator: objects of every size checked byte for byte and by
 * CRC-64, memory and file staging, appends, forced flushes, pending uploads, faults on the wire and
 * bad input.
 */
class E2eWriteStreamEntriesTest {
  private static final String FNS = "wstream";
  private static final String HNS = "wstream-hns";
  private static final int PART = 256 * 1024;
  private static KivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(FNS + ":fns", HNS + ":hns");
    client = TestClients.create(E2eSupport.config(emulator).setPartSize(PART)
        .setMaxRetryCount(2).setMaxUploadPartTasks(4));
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  @AfterEach
  void clear() {
    emulator.clearFaults();
  }

  private static long h() {
    return client.handle();
  }

  /** Writes `bytes` in pieces of at most `piece` bytes, each at its offset in the array. */
  private static void writeAll(long stream, byte[] bytes, int piece) {
    for (int at = 0; at < bytes.length; at += piece) {
      int length = Math.min(piece, bytes.length - at);
      assertEquals(length, NativeKivClient.writeStream(stream, bytes, at, length));
    }
  }

  private static byte[] stored(String bucket, String key) {
    return E2eSupport.readAll(h(), bucket, key, 1 << 20);
  }

  @Test
  void objectsOfEverySizeArriveExactly() {
    int[] sizes = {0, 1, PART - 1, PART, PART + 1, 3 * PART + 17};
    for (int size : sizes) {
      String key = "sizes/" + size;
      byte[] bytes = data(size, size);
      emulator.clearJournal();
      long stream = NativeKivClient.openPutStream(h(), FNS, key, null, null, false);
      writeAll(stream, bytes, 100_000);
      HashMap<String, Object> closed = NativeKivClient.closeWriteStream(stream);
      assertEquals((long) size, closed.get("offset"));
      assertEquals(unsigned(crc64(bytes)), closed.get("crc64"), key);
      assertArrayEquals(bytes, stored(FNS, key), key);
      List<E2eSupport.Request> journal = E2eSupport.journal(emulator);
      boolean multipart = size > PART;
      assertEquals(multipart ? 0 : 1, count(journal, "PutObject"), journal.toString());
      assertEquals(multipart ? 1 : 0, count(journal, "CreateMultipartUpload"), journal.toString());
      assertEquals(multipart ? 1 : 0, count(journal, "CompleteMultipartUpload"), journal.toString());
    }
  }

  @Test
  void oneWriteOfSeveralPartsTakesItsBytesFromTheMiddleOfTheArray() {
    byte[] array = data(3 * PART + 17 + 40, 9);
    long stream = NativeKivClient.openPutStream(h(), FNS, "middle", null, null, false);
    assertEquals(3 * PART, NativeKivClient.writeStream(stream, array, 11, 3 * PART));
    assertEquals(17, NativeKivClient.writeStream(stream, array, 11 + 3 * PART, 17));
    NativeKivClient.closeWriteStream(stream);
    assertArrayEquals(Arrays.copyOfRange(array, 11, 11 + 3 * PART + 17), stored(FNS, "middle"));
  }

  @Test
  void fileStagingKeepsPrivateFilesOnlyWhileWriting() throws Exception {
    Path temp = Files.createTempDirectory("write-stream-staging");
    long withResources = NativeKivClient.createV2WithWriteResources(
        E2eSupport.config(emulator).setPartSize(PART), 0, 3, 2, 4L * PART);
    try {
      long stream = NativeKivClient.openPutStreamWithTempDirectory(withResources, FNS, "staged",
          new NativeWriteOptions(), temp.toString());
      byte[] bytes = data(5 * PART + 3, 5);
      writeAll(stream, bytes, 64 * 1024);
      for (Path file : files(temp)) {
        try {
          assertEquals(PosixFilePermissions.fromString("rw-------"),
              Files.getPosixFilePermissions(file), file.toString());
        } catch (java.nio.file.NoSuchFileException uploadedMeanwhile) {
          // Its part was uploaded and the file removed while we looked.
        }
      }
      NativeKivClient.closeWriteStream(stream);
      assertArrayEquals(bytes, stored(FNS, "staged"));
      assertEquals(List.of(), files(temp));
      Set<PosixFilePermission> folder = Files.getPosixFilePermissions(temp.resolve("write_stream"));
      assertEquals(PosixFilePermissions.fromString("rwx------"), folder);
    } finally {
      NativeKivClient.destroy(withResources);
      try (Stream<Path> walk = Files.walk(temp)) {
        walk.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
      }
    }
  }

  private static List<Path> files(Path root) throws IOException {
    List<Path> out = new ArrayList<>();
    Files.walkFileTree(root, new java.nio.file.SimpleFileVisitor<Path>() {
      @Override
      public java.nio.file.FileVisitResult visitFile(Path file,
          java.nio.file.attribute.BasicFileAttributes attributes) {
        if (attributes.isRegularFile()) out.add(file);
        return java.nio.file.FileVisitResult.CONTINUE;
      }

      @Override
      public java.nio.file.FileVisitResult visitFileFailed(Path file, IOException e) {
        return java.nio.file.FileVisitResult.CONTINUE;  // removed while walking
      }
    });
    return out;
  }

  @Test
  void appendsAndForcedFlushesOnBothBucketTypes() {
    byte[] head = data(1000, 7);
    HashMap<String, Object> appended =
        NativeKivClient.appendObject(h(), FNS, "append/fns", head, true, 0, false, 0, null, null,
            false);
    NativeKivClient.putObject(h(), HNS, "append/hns", head, null, null, false);
    for (String[] target : new String[][] {{FNS, "append/fns"}, {HNS, "append/hns"}}) {
      HashMap<String, Object> described = NativeKivClient.headObject(h(), target[0], target[1]);
      long stream = NativeKivClient.openAppendStreamV2(h(), target[0], target[1],
          (String) described.get("etag"), head.length, crc64(head), new NativeWriteOptions());
      byte[] more = data(2 * PART + 5, 8);
      writeAll(stream, more, 50_000);
      NativeKivClient.flushWriteStream(stream, true);
      byte[] tail = data(77, 9);
      writeAll(stream, tail, 77);
      HashMap<String, Object> closed = NativeKivClient.closeWriteStream(stream);
      byte[] whole = concat(head, more, tail);
      assertArrayEquals(whole, stored(target[0], target[1]), target[0]);
      assertEquals(unsigned(crc64(whole)), closed.get("crc64"), target[0]);
    }
    assertTrue(appended.containsKey("nextAppendOffset") || !appended.isEmpty());
  }

  @Test
  void aForcedFlushOnAFlatBucketCarriesTheObjectOver() {
    byte[] first = data(2 * PART + 100, 11);
    long stream = NativeKivClient.openPutStream(h(), FNS, "flush/fns", null, null, false);
    writeAll(stream, first, 100_000);
    NativeKivClient.flushWriteStream(stream, false);
    NativeKivClient.flushWriteStream(stream, true);
    assertArrayEquals(first, stored(FNS, "flush/fns"));
    emulator.clearJournal();
    byte[] second = data(PART + 9, 12);
    writeAll(stream, second, 100_000);
    NativeKivClient.closeWriteStream(stream);
    List<E2eSupport.Request> journal = E2eSupport.journal(emulator);
    assertArrayEquals(concat(first, second), stored(FNS, "flush/fns"));
    assertEquals(2, count(journal, "UploadPartCopy"), journal.toString());
    assertEquals(1, count(journal, "GetObject"), journal.toString());
  }

  @Test
  void pendingUploadsCommitAbortAndRecogniseAnEarlierCommit() {
    byte[] bytes = data(2 * PART + 1, 13);
    long stream = NativeKivClient.openPutStream(h(), FNS, "pending/one", null, null, false);
    writeAll(stream, bytes, 100_000);
    byte[] record = NativeKivClient.finishWriteStream(stream);
    String text = new String(record, java.nio.charset.StandardCharsets.UTF_8);
    assertTrue(text.startsWith("{\"version\":1,\"bucket\":\"wstream\",\"key\":\"pending/one\""), text);
    assertTrue(text.contains("\"crc64\":\"" + unsigned(crc64(bytes)) + "\""), text);
    EntryFailures.assertLocalFailure("write stream handle not found",
        () -> NativeKivClient.closeWriteStream(stream));
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), FNS, "pending/one"));
    NativeKivClient.commitPendingUpload(h(), record);
    assertArrayEquals(bytes, stored(FNS, "pending/one"));
    // A second commit of the same record finds the upload gone and the object its own.
    NativeKivClient.commitPendingUpload(h(), record);

    String withoutCrc = text.replaceFirst("\"crc64\":\"[0-9]+\"", "\"crc64\":null");
    long other = NativeKivClient.openPutStream(h(), FNS, "pending/two", null, null, false);
    writeAll(other, bytes, 100_000);
    byte[] second = NativeKivClient.finishWriteStream(other);
    NativeKivClient.commitPendingUpload(h(), new String(second,
        java.nio.charset.StandardCharsets.UTF_8).replaceFirst("\"crc64\":\"[0-9]+\"",
        "\"crc64\":null").getBytes(java.nio.charset.StandardCharsets.UTF_8));
    assertArrayEquals(bytes, stored(FNS, "pending/two"));
    assertFalse(withoutCrc.contains("\"crc64\":\""));

    long aborted = NativeKivClient.openPutStream(h(), FNS, "pending/aborted", null, null, false);
    writeAll(aborted, bytes, 100_000);
    byte[] abandoned = NativeKivClient.finishWriteStream(aborted);
    NativeKivClient.abortPendingUpload(h(), abandoned);
    assertThrows(NativeKivException.class,
        () -> NativeKivClient.commitPendingUpload(h(), abandoned));
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), FNS, "pending/aborted"));
  }

  @Test
  void a503StormDuringPartUploadsEndsInTheRightObject() {
    fault("{\"op\":\"UploadPart\",\"key_prefix\":\"faults/storm\",\"times\":2,\"status\":503,"
        + "\"code\":\"ServiceUnavailable\"}");
    fault("{\"op\":\"UploadPart\",\"key_prefix\":\"faults/storm\",\"nth\":3,\"action\":\"reset\"}");
    byte[] bytes = data(4 * PART + 3, 21);
    long stream = NativeKivClient.openPutStream(h(), FNS, "faults/storm", null, null, false);
    writeAll(stream, bytes, 100_000);
    NativeKivClient.closeWriteStream(stream);
    assertArrayEquals(bytes, stored(FNS, "faults/storm"));
  }

  @Test
  void aWrongPartChecksumAbortsAndLeavesNoObject() {
    fault("{\"op\":\"UploadPart\",\"key_prefix\":\"faults/crc\",\"action\":\"wrong_checksum\"}");
    long stream = NativeKivClient.openPutStream(h(), FNS, "faults/crc", null, null, false);
    byte[] bytes = data(3 * PART, 22);
    NativeKivException failure = assertThrows(NativeKivException.class, () -> {
      writeAll(stream, bytes, PART);
      NativeKivClient.closeWriteStream(stream);
    });
    // The SDK's own check of the answer, or the stream's, names the CRC-64.
    assertTrue(failure.getMessage().contains("crc64"), failure.getMessage());
    NativeKivClient.abortWriteStream(stream);
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), FNS, "faults/crc"));
  }

  @Test
  void aLostCompletionAnswerEndsInSuccessWhenTheObjectIsOurs() {
    fault("{\"op\":\"CompleteMultipartUpload\",\"key_prefix\":\"faults/lost\",\"action\":\"reset\","
        + "\"execute\":true}");
    byte[] bytes = data(2 * PART + 1, 23);
    long stream = NativeKivClient.openPutStream(h(), FNS, "faults/lost", null, null, false);
    writeAll(stream, bytes, 100_000);
    NativeKivClient.closeWriteStream(stream);
    assertArrayEquals(bytes, stored(FNS, "faults/lost"));
  }

  @Test
  void closesFromTwoThreadsShareOneOutcome() throws Exception {
    byte[] bytes = data(2 * PART + 1, 24);
    long stream = NativeKivClient.openPutStream(h(), FNS, "threads/close", null, null, false);
    writeAll(stream, bytes, 100_000);
    AtomicReference<Throwable> other = new AtomicReference<>();
    Thread second = new Thread(() -> {
      try {
        NativeKivClient.closeWriteStream(stream);
      } catch (Throwable t) {
        other.set(t);
      }
    });
    second.start();
    try {
      NativeKivClient.closeWriteStream(stream);
    } catch (NativeKivException e) {
      // The handle was removed by the other close once it succeeded.
      assertEquals("write stream handle not found", e.getMessage());
    }
    second.join();
    if (other.get() != null) {
      assertEquals("write stream handle not found", other.get().getMessage());
    }
    assertArrayEquals(bytes, stored(FNS, "threads/close"));
  }

  @Test
  void writesAfterAbortAndBadInputAnswerExceptionsAndSendNothing() {
    long stream = NativeKivClient.openPutStream(h(), FNS, "bad/input", null, null, false);
    assertEquals(3, NativeKivClient.writeStream(stream, new byte[] {1, 2, 3}, 0, 3));
    emulator.clearJournal();
    EntryFailures.assertLocalFailure("data must not be null",
        () -> NativeKivClient.writeStream(stream, null, 0, 1));
    EntryFailures.assertLocalFailure("offset and length must be non-negative",
        () -> NativeKivClient.writeStream(stream, new byte[4], -1, 1));
    EntryFailures.assertLocalFailure("offset + length is out of range",
        () -> NativeKivClient.writeStream(stream, new byte[4], Integer.MAX_VALUE, 1));
    EntryFailures.assertLocalFailure("offset + length exceeds data length",
        () -> NativeKivClient.writeStream(stream, new byte[10], 4, 8));
    EntryFailures.assertLocalFailure("invalid write stream handle",
        () -> NativeKivClient.writeStream(0, new byte[1], 0, 1));
    EntryFailures.assertLocalFailure("write stream handle not found",
        () -> NativeKivClient.writeStream(Long.MAX_VALUE, new byte[1], 0, 0));
    EntryFailures.assertLocalFailure("etag must not be null",
        () -> NativeKivClient.openAppendStream(0, FNS, "k", null, 0, 0, null, null, false));
    EntryFailures.assertLocalFailure("size must be non-negative",
        () -> NativeKivClient.openAppendStream(0, FNS, "k", "e", -1, 0, null, null, false));
    EntryFailures.assertLocalFailure("client requires createV2WithWriteResources",
        () -> NativeKivClient.openPutStreamWithTempDirectory(h(), FNS, "k",
            new NativeWriteOptions(), "   "));
    assertEquals(List.of(), E2eSupport.journal(emulator));

    HashMap<String, Object> status = NativeKivClient.getWriteStreamStatus(stream);
    assertEquals(Arrays.asList("bucket", "key", "etag", "offset", "hasCrc64", "crc64",
        "hasCrc32c", "isClosed"), new ArrayList<>(status.keySet()).stream().sorted((a, b) ->
            List.of("bucket", "key", "etag", "offset", "hasCrc64", "crc64", "hasCrc32c",
                "isClosed").indexOf(a) - List.of("bucket", "key", "etag", "offset", "hasCrc64",
                "crc64", "hasCrc32c", "isClosed").indexOf(b)).toList());
    assertEquals(3L, status.get("offset"));
    assertEquals(Boolean.FALSE, status.get("isClosed"));
    NativeKivClient.abortWriteStream(stream);
    EntryFailures.assertLocalFailure("write stream handle not found",
        () -> NativeKivClient.writeStream(stream, new byte[1], 0, 1));
    E2eSupport.assertMissing(() -> NativeKivClient.headObject(h(), FNS, "bad/input"));
  }

  private static void fault(String json) {
    emulator.addFault(json);
  }

  private static byte[] concat(byte[]... pieces) {
    int total = 0;
    for (byte[] p : pieces) total += p.length;
    byte[] out = new byte[total];
    int at = 0;
    for (byte[] p : pieces) {
      System.arraycopy(p, 0, out, at, p.length);
      at += p.length;
    }
    return out;
  }
}
