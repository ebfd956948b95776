package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertReachesLookup;

import org.junit.jupiter.api.Test;

/** Argument checks of the one-page listing entries: only the bucket is required. */
class ListingEntriesTest {
  @Test
  void listObjectsNeedsOnlyABucket() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.listObjects(0, null, "p", 10, "/", "t", "s"));
    assertReachesLookup(h -> NativeKivClient.listObjects(h, "b", null, -1, null, null, null));
    assertReachesLookup(h -> NativeKivClient.listObjects(h, "", " ", 0, "", "", ""));
  }

  @Test
  void listMultipartUploadsNeedsOnlyABucket() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.listMultipartUploads(0, null, null, null, null, 10));
    assertReachesLookup(h -> NativeKivClient.listMultipartUploads(h, "b", null, null, null, -1));
    assertReachesLookup(h -> NativeKivClient.listMultipartUploads(h, "b", "p", "k", "u", 1000));
  }
}
