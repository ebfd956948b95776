package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * What a "dravik-kiv" client refuses that the public-cloud one does: each entry fails locally
 * with its own message and the store sees no request.
 */
class E2eInternalRefusalsTest {
  private static final String BUCKET = "e2e-refusals";
  private static final String OTHER = "e2e-refusals-other";
  private static InternalKivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    emulator = InternalKivEmulator.start(BUCKET, OTHER);
    client = TestClients.create(emulator.clientConfig());
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  record Refusal(String message, Executable call) {}

  @Test
  void refusedEntriesSendNothing() {
    long h = client.handle();
    List<Refusal> refusals = List.of(
        new Refusal("create_bucket not supported for dravik_kiv client",
            () -> NativeKivClient.createBucket(h, "another-bucket")),
        new Refusal("delete_bucket not supported for dravik_kiv client",
            () -> NativeKivClient.deleteBucket(h, BUCKET)),
        new Refusal("get_symlink not supported for dravik_kiv client",
            () -> NativeKivClient.getSymlink(h, BUCKET, "link")),
        new Refusal("rename_object::recursive_mkdir is not supported for dravik_kiv client",
            () -> NativeKivClient.renameObject(h, BUCKET, "a", "b/c", true, false)),
        new Refusal("put_object_from_buffer::storage_class is not supported for dravik_kiv client",
            () -> NativeKivClient.putObject(h, BUCKET, "k", new byte[] {1}, null, "STANDARD_IA",
                false)),
        new Refusal("put_symlink not supported for dravik_kiv client",
            () -> NativeKivClient.putSymlink(h, BUCKET, "link", new NativeSymlinkOptions()
                .setTargetBucket(BUCKET).setTargetKey("target"))),
        new Refusal("put_object_from_buffer::storage_class is not supported for dravik_kiv client",
            () -> NativeKivClient.putObjectV2(h, BUCKET, "k", new byte[] {1},
                new NativeWriteOptions().setStorageClass("IA"))),
        new Refusal(
            "append_object_from_buffer::storage_class is not supported for dravik_kiv client",
            () -> NativeKivClient.appendObject(h, BUCKET, "k", new byte[] {1}, true, 0, false, 0,
                null, "IA", false)),
        new Refusal(
            "create_multipart_upload::storage_class is not supported for dravik_kiv client",
            () -> NativeKivClient.createMultipartUpload(h, BUCKET, "k", null, "IA", false)),
        new Refusal("copy_object::storage_class is not supported for dravik_kiv client",
            () -> NativeKivClient.copyObjectV2(h, BUCKET, "a", BUCKET, "b",
                new NativeWriteOptions().setStorageClass("IA"))),
        // The internal store copies within one bucket only.
        new Refusal("copy_object::src_bucket must be equal to bucket",
            () -> NativeKivClient.copyObject(h, BUCKET, "a", OTHER, "b", false)),
        new Refusal("upload_part_copy::src_bucket must be same as bucket for dravik_kiv client",
            () -> NativeKivClient.uploadPartCopy(h, BUCKET, "k", OTHER, "a", "upload", 1, 0,
                9)),
        // The copied range is checked here: a negative bound or an end before the start.
        new Refusal("upload_part_copy::copy_source_range must be in format bytes=start-end",
            () -> NativeKivClient.uploadPartCopy(h, BUCKET, "k", BUCKET, "a", "upload", 1, 0,
                -1)),
        new Refusal("upload_part_copy::copy_source_range must be in format bytes=start-end",
            () -> NativeKivClient.uploadPartCopy(h, BUCKET, "k", BUCKET, "a", "upload", 1, -1,
                9)),
        new Refusal("upload_part_copy::end_offset must be greater than start_offset",
            () -> NativeKivClient.uploadPartCopy(h, BUCKET, "k", BUCKET, "a", "upload", 1, 10,
                5)));
    emulator.clearJournal(InternalKivEmulator.Service.STORE);
    for (Refusal r : refusals) assertLocalFailure(r.message(), r.call());
    assertEquals(List.of(),
        E2eSupport.journal(emulator.journal(InternalKivEmulator.Service.STORE)));
  }

  @Test
  void writeStreamsWithAStorageClassFailAtCloseAndSendNothing() {
    long h = client.handle();
    emulator.clearJournal(InternalKivEmulator.Service.STORE);
    long small = NativeKivClient.openPutStream(h, BUCKET, "ws/small", null, "IA", false);
    NativeKivClient.writeStream(small, new byte[] {1, 2, 3}, 0, 3);
    // The write stream names the object in front of the backend's refusal.
    assertLocalFailure("[write_stream] put object in bucket " + BUCKET + " with key ws/small "
        + "failed, message: put_object_from_buffer::storage_class is not supported for "
        + "dravik_kiv client", () -> NativeKivClient.closeWriteStream(small));
    byte[] big = E2eSupport.data(9 << 20, 5);
    long large = NativeKivClient.openPutStream(h, BUCKET, "ws/large", null, "IA", false);
    NativeKivClient.writeStream(large, big, 0, big.length);
    assertLocalFailure("[write_stream] init multipart upload in bucket " + BUCKET + " with key "
        + "ws/large failed, message: create_multipart_upload::storage_class is not supported for "
        + "dravik_kiv client", () -> NativeKivClient.closeWriteStream(large));
    assertEquals(List.of(),
        E2eSupport.journal(emulator.journal(InternalKivEmulator.Service.STORE)));
  }
}
