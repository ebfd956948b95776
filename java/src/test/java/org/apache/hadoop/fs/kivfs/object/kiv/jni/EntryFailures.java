package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.function.Executable;

/** Assertions on the local failures of entry points: status 0, empty code, ec and request id. */
final class EntryFailures {
  /** A handle that can never be issued: the counters start at 1 and only grow. */
  static final long UNISSUED = Long.MAX_VALUE;

  static final String INVALID_HANDLE = "invalid native client handle";
  static final String HANDLE_NOT_FOUND = "native client handle not found";
  static final String CANNED_ACL_VALUES =
      "cannedAcl must be one of: private, public-read, public-read-write, authenticated-read,"
          + " bucket-owner-read, bucket-owner-full-control, bucket-owner-entrusted";

  private EntryFailures() {}

  /** The call raises a local NativeKivException with exactly this message. */
  static void assertLocalFailure(String message, Executable call) {
    NativeKivException e = assertThrows(NativeKivException.class, call);
    assertEquals(message, e.getMessage());
    assertEquals(0, e.getStatusCode());
    assertEquals("", e.getCode());
    assertEquals("", e.getEc());
    assertEquals("", e.getRequestId());
  }

  /** Every argument passed its checks: only the handle is refused, both when invalid and unknown. */
  static void assertReachesLookup(HandleCall call) {
    assertLocalFailure(INVALID_HANDLE, () -> call.run(0));
    assertLocalFailure(INVALID_HANDLE, () -> call.run(-1));
    assertLocalFailure(HANDLE_NOT_FOUND, () -> call.run(UNISSUED));
  }

  static NativeDeleteOptions deleteOptions() {
    return new NativeDeleteOptions(100, 3, 1000L, 1000, new String[] {"SlowDown"});
  }

  /** An entry call with the handle left open. */
  @FunctionalInterface
  interface HandleCall {
    void run(long handle) throws Throwable;
  }
}
