package org.apache.hadoop.fs.kivfs.object.kiv.jni;

/** Local resources of {@code createV2WithContext}: the temporary folder and its byte quota. */
public class NativeKivClientContext {
  private String tempDirectory;
  private long tempQuotaBytes;

  public String getTempDirectory() {
    return tempDirectory;
  }

  public NativeKivClientContext setTempDirectory(String tempDirectory) {
    this.tempDirectory = tempDirectory;
    return this;
  }

  public long getTempQuotaBytes() {
    return tempQuotaBytes;
  }

  public NativeKivClientContext setTempQuotaBytes(long tempQuotaBytes) {
    this.tempQuotaBytes = tempQuotaBytes;
    return this;
  }
}
