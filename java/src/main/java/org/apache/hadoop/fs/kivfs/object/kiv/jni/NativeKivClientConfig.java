package org.apache.hadoop.fs.kivfs.object.kiv.jni;

/**
 * Settings of a native client, read by the {@code createV2} family through these getters: the
 * backend type ("orvane-kiv" or "dravik-kiv"), where the service is, how to authenticate, and the
 * tuning numbers (0 or less picks the native default where one exists).
 */
public class NativeKivClientConfig {
  private String backendType;
  private String region;
  private String endpoint;
  private String qsn;
  private String idc;
  private String cluster;
  private String qelIdc;
  private boolean useQel;
  private String addressFamily;
  private String authMode;
  private String accessKey;
  private String secretKey;
  private String securityToken;
  private String userServiceName;
  private String jorToken;
  private long partSize;
  private int maxRetryCount;
  private int maxPrefetchTasks;
  private int sharedPrefetchTasks;
  private boolean enableCrc;
  private int maxUploadPartTasks;
  private int sharedUploadPartTasks;
  private boolean dnsCacheAsyncRefresh;
  private int maxUploadPartCopyTasks;
  private int sharedUploadPartCopyTasks;
  private long connectionTimeoutMs;
  private long requestTimeoutMs;
  private int maxConnections;
  private long idleConnectionTimeMs;
  private boolean enableVerifySsl = true;

  public String getBackendType() {
    return backendType;
  }

  public NativeKivClientConfig setBackendType(String backendType) {
    this.backendType = backendType;
    return this;
  }

  public String getRegion() {
    return region;
  }

  public NativeKivClientConfig setRegion(String region) {
    this.region = region;
    return this;
  }

  public String getEndpoint() {
    return endpoint;
  }

  public NativeKivClientConfig setEndpoint(String endpoint) {
    this.endpoint = endpoint;
    return this;
  }

  public String getQsn() {
    return qsn;
  }

  public NativeKivClientConfig setQsn(String qsn) {
    this.qsn = qsn;
    return this;
  }

  public String getIdc() {
    return idc;
  }

  public NativeKivClientConfig setIdc(String idc) {
    this.idc = idc;
    return this;
  }

  public String getCluster() {
    return cluster;
  }

  public NativeKivClientConfig setCluster(String cluster) {
    this.cluster = cluster;
    return this;
  }

  public String getQelIdc() {
    return qelIdc;
  }

  public NativeKivClientConfig setQelIdc(String qelIdc) {
    this.qelIdc = qelIdc;
    return this;
  }

  public boolean isUseQel() {
    return useQel;
  }

  public NativeKivClientConfig setUseQel(boolean useQel) {
    this.useQel = useQel;
    return this;
  }

  public String getAddressFamily() {
    return addressFamily;
  }

  public NativeKivClientConfig setAddressFamily(String addressFamily) {
    this.addressFamily = addressFamily;
    return this;
  }

  public String getAuthMode() {
    return authMode;
  }

  public NativeKivClientConfig setAuthMode(String authMode) {
    this.authMode = authMode;
    return this;
  }

  public String getAccessKey() {
    return accessKey;
  }

  public NativeKivClientConfig setAccessKey(String accessKey) {
    this.accessKey = accessKey;
    return this;
  }

  public String getSecretKey() {
    return secretKey;
  }

  public NativeKivClientConfig setSecretKey(String secretKey) {
    this.secretKey = secretKey;
    return this;
  }

  public String getSecurityToken() {
    return securityToken;
  }

  public NativeKivClientConfig setSecurityToken(String securityToken) {
    this.securityToken = securityToken;
    return this;
  }

  public String getUserServiceName() {
    return userServiceName;
  }

  public NativeKivClientConfig setUserServiceName(String userServiceName) {
    this.userServiceName = userServiceName;
    return this;
  }

  public String getJorToken() {
    return jorToken;
  }

  public NativeKivClientConfig setJorToken(String jorToken) {
    this.jorToken = jorToken;
    return this;
  }

  public long getPartSize() {
    return partSize;
  }

  public NativeKivClientConfig setPartSize(long partSize) {
    this.partSize = partSize;
    return this;
  }

  public int getMaxRetryCount() {
    return maxRetryCount;
  }

  public NativeKivClientConfig setMaxRetryCount(int maxRetryCount) {
    this.maxRetryCount = maxRetryCount;
    return this;
  }

  public int getMaxPrefetchTasks() {
    return maxPrefetchTasks;
  }

  public NativeKivClientConfig setMaxPrefetchTasks(int maxPrefetchTasks) {
    this.maxPrefetchTasks = maxPrefetchTasks;
    return this;
  }

  public int getSharedPrefetchTasks() {
    return sharedPrefetchTasks;
  }

  public NativeKivClientConfig setSharedPrefetchTasks(int sharedPrefetchTasks) {
    this.sharedPrefetchTasks = sharedPrefetchTasks;
    return this;
  }

  public boolean isEnableCrc() {
    return enableCrc;
  }

  public NativeKivClientConfig setEnableCrc(boolean enableCrc) {
    this.enableCrc = enableCrc;
    return this;
  }

  public int getMaxUploadPartTasks() {
    return maxUploadPartTasks;
  }

  public NativeKivClientConfig setMaxUploadPartTasks(int maxUploadPartTasks) {
    this.maxUploadPartTasks = maxUploadPartTasks;
    return this;
  }

  public int getSharedUploadPartTasks() {
    return sharedUploadPartTasks;
  }

  public NativeKivClientConfig setSharedUploadPartTasks(int sharedUploadPartTasks) {
    this.sharedUploadPartTasks = sharedUploadPartTasks;
    return this;
  }

  public boolean isDnsCacheAsyncRefresh() {
    return dnsCacheAsyncRefresh;
  }

  public NativeKivClientConfig setDnsCacheAsyncRefresh(boolean dnsCacheAsyncRefresh) {
    this.dnsCacheAsyncRefresh = dnsCacheAsyncRefresh;
    return this;
  }

  public int getMaxUploadPartCopyTasks() {
    return maxUploadPartCopyTasks;
  }

  public NativeKivClientConfig setMaxUploadPartCopyTasks(int maxUploadPartCopyTasks) {
    this.maxUploadPartCopyTasks = maxUploadPartCopyTasks;
    return this;
  }

  public int getSharedUploadPartCopyTasks() {
    return sharedUploadPartCopyTasks;
  }

  public NativeKivClientConfig setSharedUploadPartCopyTasks(int sharedUploadPartCopyTasks) {
    this.sharedUploadPartCopyTasks = sharedUploadPartCopyTasks;
    return this;
  }

  public long getConnectionTimeoutMs() {
    return connectionTimeoutMs;
  }

  public NativeKivClientConfig setConnectionTimeoutMs(long connectionTimeoutMs) {
    this.connectionTimeoutMs = connectionTimeoutMs;
    return this;
  }

  public long getRequestTimeoutMs() {
    return requestTimeoutMs;
  }

  public NativeKivClientConfig setRequestTimeoutMs(long requestTimeoutMs) {
    this.requestTimeoutMs = requestTimeoutMs;
    return this;
  }

  public int getMaxConnections() {
    return maxConnections;
  }

  public NativeKivClientConfig setMaxConnections(int maxConnections) {
    this.maxConnections = maxConnections;
    return this;
  }

  public long getIdleConnectionTimeMs() {
    return idleConnectionTimeMs;
  }

  public NativeKivClientConfig setIdleConnectionTimeMs(long idleConnectionTimeMs) {
    this.idleConnectionTimeMs = idleConnectionTimeMs;
    return this;
  }

  public boolean isEnableVerifySsl() {
    return enableVerifySsl;
  }

  public NativeKivClientConfig setEnableVerifySsl(boolean enableVerifySsl) {
    this.enableVerifySsl = enableVerifySsl;
    return this;
  }
}
