package org.apache.hadoop.fs.kivfs.object.kiv.jni;

/** Write options of the put, append, copy, multipart and write-stream entries. */
public class NativeWriteOptions {
  private String contentType;
  private String storageClass;
  private boolean forbidOverwrite;
  private String cannedAcl;

  public String getContentType() {
    return contentType;
  }

  public NativeWriteOptions setContentType(String contentType) {
    this.contentType = contentType;
    return this;
  }

  public String getStorageClass() {
    return storageClass;
  }

  public NativeWriteOptions setStorageClass(String storageClass) {
    this.storageClass = storageClass;
    return this;
  }

  public boolean isForbidOverwrite() {
    return forbidOverwrite;
  }

  public NativeWriteOptions setForbidOverwrite(boolean forbidOverwrite) {
    this.forbidOverwrite = forbidOverwrite;
    return this;
  }

  public String getCannedAcl() {
    return cannedAcl;
  }

  public NativeWriteOptions setCannedAcl(String cannedAcl) {
    this.cannedAcl = cannedAcl;
    return this;
  }
}
