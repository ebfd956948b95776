package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.HANDLE_NOT_FOUND;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.deleteOptions;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The path, bucket, tag, symbolic-link, multipart and listing entries on a client that was
 * destroyed fail with the lookup's fixed message; on a live client without a server they get
 * past their checks and fail in the core instead.
 */
class PathFamilyHandleStateTest {
  private static List<Executable> callsOn(long h) {
    NativeWriteOptions write = new NativeWriteOptions();
    return List.of(
        () -> NativeKivClient.lookup(h, "b", "k", true),
        () -> NativeKivClient.mkdir(h, "b", "d/", new NativeMkdirOptions()),
        () -> NativeKivClient.deleteFolder(h, "b", "d/", true, deleteOptions()),
        () -> NativeKivClient.deleteFolderWithOptions(h, "b", "d/", true, deleteOptions(), true,
            "private"),
        () -> NativeKivClient.renamePath(h, "b", "k", "b", "k2", true, false, false, false,
            deleteOptions()),
        () -> NativeKivClient.renamePathWithOptions(h, "b", "k", "b", "k2", true, false, false,
            false, deleteOptions(), false, null),
        () -> NativeKivClient.createBucket(h, "b"),
        () -> NativeKivClient.deleteBucket(h, "b"),
        () -> NativeKivClient.headBucket(h, "b"),
        () -> NativeKivClient.getBucketType(h, "b"),
        () -> NativeKivClient.putObjectTags(h, "b", "k", Map.of("t", "v")),
        () -> NativeKivClient.getObjectTags(h, "b", "k"),
        () -> NativeKivClient.deleteObjectTags(h, "b", "k"),
        () -> NativeKivClient.putSymlink(h, "b", "k", new NativeSymlinkOptions().setTargetKey("t")),
        () -> NativeKivClient.getSymlink(h, "b", "k"),
        () -> NativeKivClient.createMultipartUpload(h, "b", "k", null, null, false),
        () -> NativeKivClient.createMultipartUploadV2(h, "b", "k", write),
        () -> NativeKivClient.uploadPart(h, "b", "k", "u", 1, new byte[1]),
        () -> NativeKivClient.uploadPartCopy(h, "b", "k", "b", "s", "u", 1, 0, 0),
        () -> NativeKivClient.completeMultipartUpload(h, "b", "k", "u", new int[] {1},
            new String[] {"e"}, false, null),
        () -> NativeKivClient.abortMultipartUpload(h, "b", "k", "u"),
        () -> NativeKivClient.listObjects(h, "b", "", 10, "/", "", ""),
        () -> NativeKivClient.listMultipartUploads(h, "b", "", "", "", 10));
  }

  @Test
  void aDestroyedHandleIsNotFound() {
    long handle;
    try (TestClients.Client client = TestClients.createUnreachable()) {
      handle = client.handle();
      assertTrue(handle >= 1);
    }
    for (Executable call : callsOn(handle)) assertLocalFailure(HANDLE_NOT_FOUND, call);
  }

  @Test
  void aLiveClientWithoutAServerFailsInTheCore() {
    try (TestClients.Client client = TestClients.createUnreachable()) {
      for (Executable call : callsOn(client.handle())) {
        NativeKivException e = assertThrows(NativeKivException.class, call);
        assertTrue(!e.getMessage().equals(HANDLE_NOT_FOUND)
            && !e.getMessage().equals(EntryFailures.INVALID_HANDLE), e.getMessage());
      }
    }
  }

  @Test
  void theCoreRefusesTheRootFolderBeforeAnyRequest() {
    try (TestClients.Client client = TestClients.createUnreachable()) {
      assertLocalFailure("cannot delete root folder",
          () -> NativeKivClient.deleteFolder(client.handle(), "b", "", false, deleteOptions()));
    }
  }
}
