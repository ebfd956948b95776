package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.util.HashMap;
import java.util.Map;

/**
 * The native half of the connector: static entry points of {@code libkivnativeclient}. Clients
 * and streams are held natively behind the {@code long} handles these methods return; every
 * failure is raised as {@link NativeKivException} (the logging shutdown raises {@link
 * IllegalStateException}).
 */
public final class NativeKivClient {
  static {
    System.loadLibrary("kivnativeclient");
  }

  private NativeKivClient() {}

  // Version.
  public static native int getAbiVersion();

  public static native int getCapabilityFlags();

  // Client life cycle.
  public static native long create(String region, String endpoint, String ak, String sk,
      String securityToken, long partSize, int maxRetryCount, int maxPrefetchTasks,
      int sharedPrefetchTasks, boolean enableCrc, int maxUploadPartTasks,
      int sharedUploadPartTasks, boolean dnsCacheAsyncRefresh, int maxUploadPartCopyTasks,
      int sharedUploadPartCopyTasks, long connectionTimeoutMs, long requestTimeoutMs);

  public static native long createV2(Object config);

  public static native long createV2WithDravikKivServerTimeout(Object config,
      long dravikKivServerTimeoutSecs);

  public static native long createV2WithOptions(Object config, long dravikKivServerTimeoutSecs,
      int readStreamRetryCount);

  public static native long createV2WithContext(Object config, long dravikKivServerTimeoutSecs,
      int readStreamRetryCount, Object context);

  public static native long createV2WithWriteResources(Object config,
      long dravikKivServerTimeoutSecs, int readStreamRetryCount, int workerThreads,
      long writeQuotaBytes);

  public static native void close(long handle);

  public static native void destroy(long handle);

  public static native void refreshCredential(long handle, String ak, String sk,
      String securityToken);

  // Objects.
  public static native HashMap<String, Object> headObject(long handle, String bucket, String key);

  public static native HashMap<String, Object> getFileStatus(long handle, String bucket,
      String key);

  public static native HashMap<String, Object> lookup(long handle, String bucket, String key,
      boolean allowNotFound);

  public static native HashMap<String, Object> putObject(long handle, String bucket, String key,
      byte[] data, String contentType, String storageClass, boolean forbidOverwrite);

  public static native HashMap<String, Object> putObjectV2(long handle, String bucket, String key,
      byte[] data, Object writeOptions);

  public static native HashMap<String, Object> appendObject(long handle, String bucket,
      String key, byte[] data, boolean hasOffset, long offset, boolean hasPreHashCrc64,
      long preHashCrc64, String contentType, String storageClass, boolean forbidOverwrite);

  public static native HashMap<String, Object> appendObjectV2(long handle, String bucket,
      String key, byte[] data, boolean hasOffset, long offset, boolean hasPreHashCrc64,
      long preHashCrc64, Object writeOptions);

  public static native void deleteObject(long handle, String bucket, String key);

  public static native void deleteObjectWithOptions(long handle, String bucket, String key,
      boolean rebuildParent, String cannedAcl);

  public static native HashMap<String, Object> deleteMultiObjects(long handle, String bucket,
      String[] keys);

  public static native HashMap<String, Object> copyObject(long handle, String srcBucket,
      String srcKey, String dstBucket, String dstKey, boolean forbidOverwrite);

  public static native HashMap<String, Object> copyObjectV2(long handle, String srcBucket,
      String srcKey, String dstBucket, String dstKey, Object writeOptions);

  public static native void renameObject(long handle, String bucket, String srcKey, String dstKey,
      boolean recursiveMkdir, boolean forbidOverwrite);

  public static native byte[] readObjectRange(long handle, String bucket, String key, long offset,
      long length);

  // Paths.
  public static native String mkdir(long handle, String bucket, String key, Object options);

  public static native void deleteFolder(long handle, String bucket, String key,
      boolean recursive, Object deleteOptions);

  public static native void deleteFolderWithOptions(long handle, String bucket, String key,
      boolean recursive, Object deleteOptions, boolean rebuildParent, String cannedAcl);

  public static native void renamePath(long handle, String srcBucket, String srcKey,
      String dstBucket, String dstKey, boolean allowFolderRename, boolean backgroundCopyFlag,
      boolean recursiveMkdir, boolean forbidOverwrite, Object deleteOptions);

  public static native void renamePathWithOptions(long handle, String srcBucket, String srcKey,
      String dstBucket, String dstKey, boolean allowFolderRename, boolean backgroundCopyFlag,
      boolean recursiveMkdir, boolean forbidOverwrite, Object deleteOptions,
      boolean rebuildParent, String cannedAcl);

  public static native void truncate(long handle, String bucket, String key, long fileId,
      long newSize);

  public static native HashMap<String, Object> concat(long handle, String bucket, String key,
      String[] sourceBuckets, String[] sourceKeys);

  // Buckets, tags and symbolic links.
  public static native void createBucket(long handle, String bucket);

  public static native void deleteBucket(long handle, String bucket);

  public static native HashMap<String, Object> headBucket(long handle, String bucket);

  public static native String getBucketType(long handle, String bucket);

  public static native HashMap<String, Object> getObjectTags(long handle, String bucket,
      String key);

  public static native void putObjectTags(long handle, String bucket, String key,
      Map<String, String> tags);

  public static native void deleteObjectTags(long handle, String bucket, String key);

  public static native HashMap<String, Object> putSymlink(long handle, String bucket, String key,
      Object symlinkOptions);

  public static native HashMap<String, Object> getSymlink(long handle, String bucket, String key);

  // Multipart uploads and pending uploads.
  public static native HashMap<String, Object> createMultipartUpload(long handle, String bucket,
      String key, String contentType, String storageClass, boolean forbidOverwrite);

  public static native HashMap<String, Object> createMultipartUploadV2(long handle,
      String bucket, String key, Object writeOptions);

  public static native HashMap<String, Object> uploadPart(long handle, String bucket, String key,
      String uploadId, int partNumber, byte[] data);

  public static native HashMap<String, Object> uploadPartFromFile(long handle, String bucket,
      String key, String uploadId, int partNumber, String filePath, long length);

  public static native HashMap<String, Object> uploadPartCopy(long handle, String bucket,
      String key, String srcBucket, String srcKey, String uploadId, int partNumber,
      long rangeStart, long rangeEnd);

  public static native HashMap<String, Object> completeMultipartUpload(long handle, String bucket,
      String key, String uploadId, int[] partNumbers, String[] etags, boolean forbidOverwrite,
      String ifMatch);

  public static native void abortMultipartUpload(long handle, String bucket, String key,
      String uploadId);

  public static native void commitPendingUpload(long handle, byte[] record);

  public static native void abortPendingUpload(long handle, byte[] record);

  // Listing.
  public static native HashMap<String, Object> listObjects(long handle, String bucket,
      String prefix, int maxKeys, String delimiter, String continuationToken, String startAfter);

  public static native HashMap<String, Object> listMultipartUploads(long handle, String bucket,
      String prefix, String keyMarker, String uploadIdMarker, int maxUploads);

  // Read streams.
  public static native long openReadStream(long handle, String bucket, String key, String etag,
      boolean hasSize, long size, boolean hasCrc64, long crc64, boolean openNow,
      boolean readFlag1, boolean readFlag2, long readSize);

  public static native byte[] readStream(long streamHandle, long offset, int length,
      boolean allowShortRead);

  public static native int readStreamInto(long streamHandle, long streamOffset, byte[] dst,
      int dstOffset, int length, boolean allowShortRead);

  public static native HashMap<String, Object> getReadStreamStatus(long streamHandle);

  public static native void closeReadStream(long streamHandle);

  public static native void abortReadStream(long streamHandle);

  // Write streams.
  public static native long openPutStream(long handle, String bucket, String key,
      String contentType, String storageClass, boolean forbidOverwrite);

  public static native long openPutStreamV2(long handle, String bucket, String key,
      Object writeOptions);

  public static native long openPutStreamWithTempDirectory(long handle, String bucket, String key,
      Object writeOptions, String tempDirectory);

  public static native long openAppendStream(long handle, String bucket, String key, String etag,
      long size, long crc64, String contentType, String storageClass, boolean forbidOverwrite);

  public static native long openAppendStreamV2(long handle, String bucket, String key,
      String etag, long size, long crc64, Object writeOptions);

  public static native int writeStream(long streamHandle, byte[] data, int offset, int length);

  public static native void flushWriteStream(long streamHandle, boolean sync);

  public static native byte[] finishWriteStream(long streamHandle);

  public static native HashMap<String, Object> closeWriteStream(long streamHandle);

  public static native void abortWriteStream(long streamHandle);

  public static native HashMap<String, Object> getWriteStreamStatus(long streamHandle);

  // Listing streams.
  public static native long openListStream(long handle, String bucket, String prefix, int maxKeys,
      String delimiter, boolean delimiterRecursive, String continuationToken, String startAfter,
      int listBackgroundBufferCount, int prefetchLimit, boolean readFlag1, boolean readFlag2,
      long readSize);

  public static native HashMap<String, Object> nextListBatch(long streamHandle);

  public static native HashMap<String, Object> getListStreamStatus(long streamHandle);

  public static native void closeListStream(long streamHandle);

  public static native long openListVersionStream(long handle, String bucket, String prefix,
      int maxKeys, String delimiter, boolean delimiterRecursive, String keyMarker,
      String versionIdMarker, int listBackgroundBufferCount, int prefetchLimit,
      boolean readFlag1, boolean readFlag2, long readSize);

  public static native HashMap<String, Object> nextListVersionBatch(long streamHandle);

  public static native HashMap<String, Object> getListVersionStreamStatus(long streamHandle);

  public static native void closeListVersionStream(long streamHandle);

  public static native long openWalkStream(long handle, String bucket, String prefix, int maxKeys,
      boolean hasMaxDepth, long maxDepth);

  public static native HashMap<String, Object> nextWalkBatch(long streamHandle);

  public static native void closeWalkStream(long streamHandle);

  // Native logging.
  public static native void shutdownTracingLogs();
}
