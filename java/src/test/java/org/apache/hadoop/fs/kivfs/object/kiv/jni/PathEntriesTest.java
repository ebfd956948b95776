package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.CANNED_ACL_VALUES;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertReachesLookup;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.deleteOptions;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.Map;
import org.junit.jupiter.api.Test;

/** Argument checks of lookup, mkdir, the folder delete and the path rename, in their order. */
class PathEntriesTest {
  @Test
  void lookupChecksNamesBeforeTheHandle() {
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.lookup(0, null, null, true));
    assertLocalFailure("key must not be null", () -> NativeKivClient.lookup(0, "b", null, false));
    assertReachesLookup(h -> NativeKivClient.lookup(h, "", "", true));
  }

  @Test
  void mkdirChecksInOrder() {
    NativeMkdirOptions options = new NativeMkdirOptions();
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.mkdir(0, null, "k", null));
    assertLocalFailure("key must not be null", () -> NativeKivClient.mkdir(0, "b", null, null));
    assertLocalFailure(
        "bucket and folder must not be empty", () -> NativeKivClient.mkdir(0, "", "k", null));
    assertLocalFailure(
        "bucket and folder must not be empty", () -> NativeKivClient.mkdir(0, "b", "", options));
    assertLocalFailure("writeOptions must not be null", () -> NativeKivClient.mkdir(0, "b", " ", null));
    assertLocalFailure(
        CANNED_ACL_VALUES,
        () -> NativeKivClient.mkdir(
            0, "b", "d", new NativeMkdirOptions().setCannedAcl("Private").setCheckExistsMode(7)));
    for (int mode : new int[] {3, -1}) {
      assertLocalFailure(
          "checkExistsMode must be 0 (None), 1 (Forbid), or 2 (Skip)",
          () -> NativeKivClient.mkdir(
              0, "b", "d", new NativeMkdirOptions().setCheckExistsMode(mode)
                  .setUserMetadata(Map.of("", "v"))));
    }
    assertLocalFailure(
        "userMetadata keys must not be empty",
        () -> NativeKivClient.mkdir(
            0, "b", "d", new NativeMkdirOptions().setUserMetadata(Map.of("", "v"))));
    for (int mode : new int[] {0, 1, 2}) {
      assertReachesLookup(h -> NativeKivClient.mkdir(h, "b", "d/", new NativeMkdirOptions()
          .setCheckExistsMode(mode).setCreateParents(true).setCannedAcl(" private ")
          .setStorageClass("ANY").setUserMetadata(Map.of(" ", ""))));
    }
  }

  @Test
  void aGetterThatThrowsReachesTheCallerAsItself() {
    NativeMkdirOptions throwing = new NativeMkdirOptions() {
      @Override
      public int getCheckExistsMode() {
        throw new IllegalArgumentException("from the getter");
      }
    };
    assertThrows(IllegalArgumentException.class, () -> NativeKivClient.mkdir(0, "b", "d", throwing));
  }

  @Test
  void deleteFolderChecksInOrder() {
    assertLocalFailure(
        "bucket must not be null", () -> NativeKivClient.deleteFolder(0, null, "k", true, null));
    assertLocalFailure(
        "deleteOptions must not be null", () -> NativeKivClient.deleteFolder(0, "b", "k", true, null));
    assertLocalFailure(
        "deleteOptions must not be null",
        () -> NativeKivClient.deleteFolderWithOptions(0, "b", "k", true, null, true, "bad"));
    String batch = "delete batch size must be positive and retry interval must not be negative";
    String[] codes = {"SlowDown"};
    Object[][] cases = {
        {new NativeDeleteOptions(0, 3, 1000L, 1000, codes), batch},
        {new NativeDeleteOptions(1, 3, -1L, 1000, codes), batch},
        {new NativeDeleteOptions(1, -1, 0L, 0, codes), "delete list max keys must be positive"},
        {new NativeDeleteOptions(1, -1, 0L, 1, codes),
            "nativeRetryCount must be greater than or equal to zero"},
        {new NativeDeleteOptions(0, 3, 0L, 1, null), "retryableCodes must not be null"},
        {new NativeDeleteOptions(0, 3, 0L, 1, new String[] {"a", null}),
            "retryableCodes must not be null"},
    };
    for (Object[] c : cases) {
      NativeDeleteOptions options = (NativeDeleteOptions) c[0];
      assertLocalFailure((String) c[1], () -> NativeKivClient.deleteFolder(0, "b", "k", false, options));
    }
    assertLocalFailure(
        CANNED_ACL_VALUES,
        () -> NativeKivClient.deleteFolderWithOptions(0, "b", "k", true, deleteOptions(), true, "x"));
    assertReachesLookup(h -> NativeKivClient.deleteFolder(h, "b", "", false, deleteOptions()));
    assertReachesLookup(h -> NativeKivClient.deleteFolderWithOptions(
        h, "b", "k/", true, new NativeDeleteOptions(1, 0, 0L, 1, new String[0]), true, " "));
    assertReachesLookup(h -> NativeKivClient.deleteFolderWithOptions(
        h, "b", "k/", true, deleteOptions(), false, null));
  }

  @Test
  void renamePathChecksSourceThenDestinationThenOptions() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.renamePath(0, null, null, null, null, true, true, true, true, null));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.renamePath(0, "b", null, null, null, true, true, true, true, null));
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.renamePath(0, "b", "k", null, null, true, true, true, true, null));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.renamePath(0, "b", "k", "b2", null, true, true, true, true, null));
    assertLocalFailure("deleteOptions must not be null",
        () -> NativeKivClient.renamePath(0, "b", "k", "b2", "k2", false, false, false, false, null));
    assertLocalFailure("deleteOptions must not be null",
        () -> NativeKivClient.renamePathWithOptions(
            0, "b", "k", "b2", "k2", false, false, false, false, null, true, "bad"));
    assertLocalFailure(CANNED_ACL_VALUES,
        () -> NativeKivClient.renamePathWithOptions(
            0, "b", "k", "b2", "k2", false, false, false, false, deleteOptions(), true, "bad"));
    assertReachesLookup(h -> NativeKivClient.renamePath(
        h, "b", "k", "b", "k", true, false, true, false, deleteOptions()));
    assertReachesLookup(h -> NativeKivClient.renamePathWithOptions(
        h, "b", "k", "b2", "k2", false, true, false, true, deleteOptions(), true, "private"));
  }
}
