package org.apache.hadoop.fs.kivfs.object.kiv.jni;

/**
 * A failure reported by the native library: the service's HTTP status, error code, detail code
 * and request id for a service error, status 0 and empty texts for a local failure.
 */
public class NativeKivException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  private final int statusCode;
  private final String code;
  private final String ec;
  private final String requestId;

  public NativeKivException(int statusCode, String code, String ec, String requestId,
      String message) {
    super(message);
    this.statusCode = statusCode;
    this.code = code;
    this.ec = ec;
    this.requestId = requestId;
  }

  public int getStatusCode() {
    return statusCode;
  }

  public String getCode() {
    return code;
  }

  public String getEc() {
    return ec;
  }

  public String getRequestId() {
    return requestId;
  }
}
