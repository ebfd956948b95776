package org.apache.hadoop.fs.kivfs.object.kiv.jni;

/**
 * Options of the folder delete and path rename entries: batch sizes, how often and how long to
 * wait before a throttled key is deleted again, and which service error codes count as throttling.
 */
public record NativeDeleteOptions(int deleteAllBatchSize, int nativeRetryCount,
    long retryIntervalMillis, int deleteListMaxKeys, String[] nativeRetryableCodes) {}
