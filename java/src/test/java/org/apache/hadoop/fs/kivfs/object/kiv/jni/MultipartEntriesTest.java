package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.CANNED_ACL_VALUES;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertReachesLookup;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Argument checks of the multipart upload entries, in their order. */
class MultipartEntriesTest {
  @TempDir Path folder;

  @Test
  void createReadsOptionsBeforeNames() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.createMultipartUpload(0, null, "k", "", "", true));
    assertReachesLookup(h -> NativeKivClient.createMultipartUpload(h, "b", "k", null, null, false));
    assertReachesLookup(h -> NativeKivClient.createMultipartUpload(h, "b", "k", "", " X ", true));
    assertLocalFailure("writeOptions must not be null",
        () -> NativeKivClient.createMultipartUploadV2(0, null, null, null));
    assertLocalFailure(CANNED_ACL_VALUES, () -> NativeKivClient.createMultipartUploadV2(
        0, null, null, new NativeWriteOptions().setCannedAcl("owner")));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.createMultipartUploadV2(0, "b", null, new NativeWriteOptions()));
    assertReachesLookup(h -> NativeKivClient.createMultipartUploadV2(
        h, "b", "k", new NativeWriteOptions().setContentType(" text/plain ")));
  }

  @Test
  void uploadPartNeedsNamesOnly() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.uploadPart(0, null, null, null, 1, null));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.uploadPart(0, "b", null, null, 1, null));
    assertLocalFailure("uploadId must not be null",
        () -> NativeKivClient.uploadPart(0, "b", "k", null, 1, new byte[1]));
    assertReachesLookup(h -> NativeKivClient.uploadPart(h, "b", "k", " ", 0, null));
    assertReachesLookup(h -> NativeKivClient.uploadPart(h, "b", "k", "u", 1, new byte[0]));
  }

  @Test
  void uploadPartFromFileChecksInOrder() throws IOException {
    Path file = Files.write(folder.resolve("part"), new byte[] {1, 2, 3});
    Path link = Files.createSymbolicLink(folder.resolve("link"), file);
    String path = file.toString();
    assertLocalFailure("uploadId must not be null",
        () -> NativeKivClient.uploadPartFromFile(0, "b", "k", null, 1, path, 3));
    assertLocalFailure("uploadId must not be blank",
        () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "  ", 0, null, -1));
    assertLocalFailure("filePath must not be null",
        () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "u", 0, null, -1));
    assertLocalFailure("filePath must not be blank",
        () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "u", 0, " ", -1));
    for (int part : new int[] {0, 10001}) {
      assertLocalFailure("partNumber must be between 1 and 10000",
          () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "u", part, path, -1));
    }
    assertLocalFailure("length must be non-negative",
        () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "u", 1, "/no/such/file", -1));
    assertLocalFailure("filePath is not readable: No such file or directory (os error 2)",
        () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "u", 1, path + ".missing", 3));
    for (Path notRegular : new Path[] {folder, link}) {
      assertLocalFailure("filePath must be a regular file",
          () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "u", 1, notRegular.toString(), 3));
    }
    assertLocalFailure("length 2 must equal file size 3",
        () -> NativeKivClient.uploadPartFromFile(0, "b", "k", "u", 1, path, 2));
    assertReachesLookup(h -> NativeKivClient.uploadPartFromFile(h, "b", "k", "u", 1, path, 3));
    assertReachesLookup(h -> NativeKivClient.uploadPartFromFile(h, "b", "k", "u", 10000, path, 3));
  }

  @Test
  void uploadPartCopyNamesTheSourceLikeTheTarget() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.uploadPartCopy(0, "b", "k", null, "sk", "u", 1, 0, 9));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.uploadPartCopy(0, "b", "k", "sb", null, "u", 1, 0, 9));
    assertLocalFailure("uploadId must not be null",
        () -> NativeKivClient.uploadPartCopy(0, "b", "k", "sb", "sk", null, 1, 0, 9));
    assertReachesLookup(h -> NativeKivClient.uploadPartCopy(h, "b", "k", "sb", "sk", " ", -5, 9, -1));
  }

  @Test
  void completeChecksArraysInOrder() {
    int[] two = {1, 2};
    assertLocalFailure("uploadId must not be null",
        () -> NativeKivClient.completeMultipartUpload(0, "b", "k", null, null, null, false, null));
    assertLocalFailure("partNumbers and etags must not be null",
        () -> NativeKivClient.completeMultipartUpload(0, "b", "k", "u", null, new String[0], false, null));
    assertLocalFailure("partNumbers and etags must not be null",
        () -> NativeKivClient.completeMultipartUpload(0, "b", "k", "u", two, null, false, null));
    assertLocalFailure("partNumbers and etags length mismatch",
        () -> NativeKivClient.completeMultipartUpload(
            0, "b", "k", "u", two, new String[] {"a", "b", "c"}, false, null));
    assertLocalFailure("etag must not be null",
        () -> NativeKivClient.completeMultipartUpload(
            0, "b", "k", "u", two, new String[] {"a", null}, false, null));
    assertReachesLookup(h -> NativeKivClient.completeMultipartUpload(
        h, "b", "k", "u", new int[0], new String[0], true, ""));
    assertReachesLookup(h -> NativeKivClient.completeMultipartUpload(
        h, "b", "k", "u", new int[] {2, 1, 2}, new String[] {"x", "y", "x"}, false, null));
  }

  @Test
  void abortNeedsTheUploadId() {
    assertLocalFailure("uploadId must not be null",
        () -> NativeKivClient.abortMultipartUpload(0, "b", "k", null));
    assertReachesLookup(h -> NativeKivClient.abortMultipartUpload(h, "", "", ""));
  }
}
