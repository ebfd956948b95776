package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.util.Map;

/** Options of {@code putSymlink}: the link object's write options, its target and metadata. */
public class NativeSymlinkOptions {
  private String contentType;
  private String storageClass;
  private boolean forbidOverwrite;
  private String cannedAcl;
  private String targetBucket;
  private String targetKey;
  private Map<String, String> userMetadata;

  public String getContentType() {
    return contentType;
  }

  public NativeSymlinkOptions setContentType(String contentType) {
    this.contentType = contentType;
    return this;
  }

  public String getStorageClass() {
    return storageClass;
  }

  public NativeSymlinkOptions setStorageClass(String storageClass) {
    this.storageClass = storageClass;
    return this;
  }

  public boolean isForbidOverwrite() {
    return forbidOverwrite;
  }

  public NativeSymlinkOptions setForbidOverwrite(boolean forbidOverwrite) {
    this.forbidOverwrite = forbidOverwrite;
    return this;
  }

  public String getCannedAcl() {
    return cannedAcl;
  }

  public NativeSymlinkOptions setCannedAcl(String cannedAcl) {
    this.cannedAcl = cannedAcl;
    return this;
  }

  public String getTargetBucket() {
    return targetBucket;
  }

  public NativeSymlinkOptions setTargetBucket(String targetBucket) {
    this.targetBucket = targetBucket;
    return this;
  }

  public String getTargetKey() {
    return targetKey;
  }

  public NativeSymlinkOptions setTargetKey(String targetKey) {
    this.targetKey = targetKey;
    return this;
  }

  public Map<String, String> getUserMetadata() {
    return userMetadata;
  }

  public NativeSymlinkOptions setUserMetadata(Map<String, String> userMetadata) {
    this.userMetadata = userMetadata;
    return this;
  }
}
