package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.CANNED_ACL_VALUES;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertReachesLookup;

import java.util.HashMap;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** Argument checks of the bucket, tag and symbolic-link entries, in their order. */
class BucketTagSymlinkEntriesTest {
  @Test
  void bucketEntriesNeedABucketName() {
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.createBucket(0, null));
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.deleteBucket(0, null));
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.headBucket(0, null));
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.getBucketType(0, null));
    assertReachesLookup(h -> NativeKivClient.createBucket(h, ""));
    assertReachesLookup(h -> NativeKivClient.deleteBucket(h, "b"));
    assertReachesLookup(h -> NativeKivClient.headBucket(h, "b"));
    assertReachesLookup(h -> NativeKivClient.getBucketType(h, "b"));
  }

  @Test
  @SuppressWarnings({"unchecked", "rawtypes"})
  void putObjectTagsReadsAnyMap() {
    assertLocalFailure(
        "bucket must not be null", () -> NativeKivClient.putObjectTags(0, null, null, null));
    assertLocalFailure("key must not be null", () -> NativeKivClient.putObjectTags(0, "b", null, null));
    assertLocalFailure("map must not be null", () -> NativeKivClient.putObjectTags(0, "", "", null));
    Object silent = new Object() {
      @Override
      public String toString() {
        return null;
      }
    };
    Map raw = new HashMap();
    raw.put(silent, "v");
    assertLocalFailure("string must not be null",
        () -> NativeKivClient.putObjectTags(0, "b", "k", (Map<String, String>) raw));
    Map mixed = new HashMap();
    mixed.put("n", 7);
    mixed.put("empty", null);
    mixed.put("", "");
    assertReachesLookup(h -> NativeKivClient.putObjectTags(h, "b", "k", (Map<String, String>) mixed));
    assertReachesLookup(h -> NativeKivClient.putObjectTags(h, "b", "k", Map.of()));
  }

  @Test
  void tagReadAndDeleteAcceptEmptyNames() {
    assertLocalFailure("key must not be null", () -> NativeKivClient.getObjectTags(0, "b", null));
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.deleteObjectTags(0, null, "k"));
    assertReachesLookup(h -> NativeKivClient.getObjectTags(h, "", ""));
    assertReachesLookup(h -> NativeKivClient.deleteObjectTags(h, "", ""));
  }

  @Test
  void putSymlinkChecksInOrder() {
    NativeSymlinkOptions target = new NativeSymlinkOptions().setTargetKey("t");
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.putSymlink(0, null, "k", null));
    assertLocalFailure("key must not be null", () -> NativeKivClient.putSymlink(0, "b", null, null));
    assertLocalFailure(
        "bucket and key must not be empty", () -> NativeKivClient.putSymlink(0, "", "k", null));
    assertLocalFailure(
        "bucket and key must not be empty", () -> NativeKivClient.putSymlink(0, "b", "", target));
    assertLocalFailure("writeOptions must not be null", () -> NativeKivClient.putSymlink(0, "b", "k", null));
    assertLocalFailure(CANNED_ACL_VALUES, () -> NativeKivClient.putSymlink(
        0, "b", "k", new NativeSymlinkOptions().setCannedAcl("public")));
    for (String key : new String[] {null, ""}) {
      assertLocalFailure("targetKey must not be null or empty", () -> NativeKivClient.putSymlink(
          0, "b", "k", new NativeSymlinkOptions().setTargetKey(key).setUserMetadata(Map.of("", ""))));
    }
    assertLocalFailure("userMetadata keys must not be empty", () -> NativeKivClient.putSymlink(
        0, "b", "k", new NativeSymlinkOptions().setTargetKey("t").setUserMetadata(Map.of("", "v"))));
    assertReachesLookup(h -> NativeKivClient.putSymlink(h, "b", "k", target));
    assertReachesLookup(h -> NativeKivClient.putSymlink(h, "b", "k", new NativeSymlinkOptions()
        .setTargetBucket("").setTargetKey(" ").setContentType(" ").setCannedAcl("private")
        .setUserMetadata(Map.of("m", ""))));
  }

  @Test
  void getSymlinkNeedsNonEmptyNames() {
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.getSymlink(0, null, null));
    assertLocalFailure("bucket and key must not be empty", () -> NativeKivClient.getSymlink(0, "b", ""));
    assertReachesLookup(h -> NativeKivClient.getSymlink(h, " ", " "));
  }
}
