package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.util.Map;

/** Options of {@code mkdir}: the folder marker's write options and how to treat what exists. */
public class NativeMkdirOptions {
  /** Values of {@link #getCheckExistsMode()}. */
  public static final int CHECK_EXISTS_NONE = 0;
  public static final int CHECK_EXISTS_FORBID = 1;
  public static final int CHECK_EXISTS_SKIP = 2;

  private String contentType;
  private String storageClass;
  private boolean forbidOverwrite;
  private String cannedAcl;
  private int checkExistsMode = CHECK_EXISTS_NONE;
  private boolean createParents;
  private Map<String, String> userMetadata;

  public String getContentType() {
    return contentType;
  }

  public NativeMkdirOptions setContentType(String contentType) {
    this.contentType = contentType;
    return this;
  }

  public String getStorageClass() {
    return storageClass;
  }

  public NativeMkdirOptions setStorageClass(String storageClass) {
    this.storageClass = storageClass;
    return this;
  }

  public boolean isForbidOverwrite() {
    return forbidOverwrite;
  }

  public NativeMkdirOptions setForbidOverwrite(boolean forbidOverwrite) {
    this.forbidOverwrite = forbidOverwrite;
    return this;
  }

  public String getCannedAcl() {
    return cannedAcl;
  }

  public NativeMkdirOptions setCannedAcl(String cannedAcl) {
    this.cannedAcl = cannedAcl;
    return this;
  }

  public int getCheckExistsMode() {
    return checkExistsMode;
  }

  public NativeMkdirOptions setCheckExistsMode(int checkExistsMode) {
    this.checkExistsMode = checkExistsMode;
    return this;
  }

  public boolean isCreateParents() {
    return createParents;
  }

  public NativeMkdirOptions setCreateParents(boolean createParents) {
    this.createParents = createParents;
    return this;
  }

  public Map<String, String> getUserMetadata() {
    return userMetadata;
  }

  public NativeMkdirOptions setUserMetadata(Map<String, String> userMetadata) {
    this.userMetadata = userMetadata;
    return this;
  }
}
