package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.HANDLE_NOT_FOUND;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.UNISSUED;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertReachesLookup;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.UnaryOperator;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The create family, credential refresh, close and destroy: every check in its order with its
 * message, and the life cycle of a handle. Clients point at a loopback port with no server.
 */
class ClientLifecycleEntriesTest {
  private static long createLegacy(String region, String endpoint, String ak, String sk,
      long partSize, long connectionTimeoutMs) {
    return NativeKivClient.create(region, endpoint, ak, sk, null, partSize, 0, 0, 0, false, 0, 0,
        false, 0, 0, connectionTimeoutMs, -1);
  }

  private static NativeKivClientConfig internalConfig() {
    return new NativeKivClientConfig()
        .setBackendType("dravik-kiv")
        .setAuthMode("AKSK")
        .setAccessKey("ak")
        .setSecretKey("sk");
  }

  /** The configuration passed every check: the core created the client. */
  private static void assertPassesChecks(NativeKivClientConfig config) {
    NativeKivClient.destroy(NativeKivClient.createV2(config));
  }

  @Test
  void legacyCreateChecksEachNameInOrderAndAppliesDefaults() {
    assertLocalFailure("region must not be null", () -> createLegacy(null, null, null, null, 0, 0));
    assertLocalFailure("endpoint must not be null", () -> createLegacy("r", null, null, null, 0, 0));
    assertLocalFailure("ak must not be null", () -> createLegacy("r", "e", null, null, 0, 0));
    assertLocalFailure("sk must not be null", () -> createLegacy("r", "e", "a", null, 0, 0));
    // Part size 0 and negative time-outs take their defaults instead of failing.
    long handle = createLegacy(TestClients.REGION, TestClients.UNREACHABLE_ENDPOINT, "a", "s", 0, -1);
    assertTrue(handle >= 1);
    NativeKivClient.destroy(handle);
  }

  @Test
  void clientsCreatedOneAfterAnotherGetConsecutiveHandles() {
    try (TestClients.Client first = TestClients.createUnreachable();
        TestClients.Client second = TestClients.createUnreachable()) {
      assertTrue(first.handle() >= 1);
      assertEquals(first.handle() + 1, second.handle());
    }
  }

  @Test
  void everyCheckOfThePublicBackendInOrder() {
    record Case(String message, UnaryOperator<NativeKivClientConfig> change) {}
    List<Case> cases = List.of(
        new Case("backendType must not be null or blank", c -> c.setBackendType(null)),
        new Case("backendType must not be null or blank", c -> c.setBackendType(" \t")),
        new Case("backendType must be orvane-kiv or dravik-kiv", c -> c.setBackendType("ORVANE-KIV")),
        new Case("OrvaneKiv does not support QSN discovery settings",
            c -> c.setQsn("svc").setEndpoint(null)),
        new Case("OrvaneKiv does not support QSN discovery settings", c -> c.setIdc("idc")),
        new Case("OrvaneKiv does not support QSN discovery settings", c -> c.setCluster("c")),
        new Case("OrvaneKiv does not support QSN discovery settings", c -> c.setQelIdc("q")),
        new Case("OrvaneKiv does not support QSN discovery settings", c -> c.setUseQel(true)),
        new Case("OrvaneKiv does not support QSN discovery settings",
            c -> c.setAddressFamily("v4").setRegion(null)),
        new Case("endpoint must not be blank for OrvaneKiv endpoint mode",
            c -> c.setEndpoint("  ").setRegion(null)),
        new Case("region must not be blank for OrvaneKiv endpoint mode", c -> c.setRegion("")),
        new Case("authMode must not be null or blank", c -> c.setAuthMode(null)),
        new Case("unsupported authMode", c -> c.setAuthMode("aksk")),
        new Case("accessKey must not be null or blank", c -> c.setAccessKey(" ").setSecretKey(null)),
        new Case("secretKey must not be null or blank", c -> c.setSecretKey(null)),
        new Case("ACP authentication is only supported by the DravikKiv backend",
            c -> c.setAuthMode("JOR_ACP")),
        new Case("ACP authentication is only supported by the DravikKiv backend",
            c -> c.setAuthMode(" JOR_TO_AKSK ")));
    for (Case c : cases) {
      NativeKivClientConfig config = c.change().apply(TestClients.unreachableConfig());
      assertLocalFailure(c.message(), () -> NativeKivClient.createV2(config));
    }
  }

  @Test
  void everyCheckOfTheInternalBackendInOrder() {
    record Case(String message, UnaryOperator<NativeKivClientConfig> change) {}
    List<Case> cases = List.of(
        new Case("addressFamily must be v4, v6, or dual-stack", c -> c.setAddressFamily("ipv4")),
        new Case("addressFamily must be v4, v6, or dual-stack",
            c -> c.setAddressFamily("V4").setAuthMode(null)),
        new Case("authMode must not be null or blank", c -> c.setAuthMode(" ")),
        new Case("userServiceName must not be null or blank", c -> c.setAuthMode("JOR_TO_AKSK")),
        new Case("userServiceName must not be null or blank",
            c -> c.setAuthMode("JOR_TO_AKSK").setUserServiceName("  ")),
        new Case("dnsCacheAsyncRefresh is not supported by the DravikKiv backend",
            c -> c.setDnsCacheAsyncRefresh(true)));
    for (Case c : cases) {
      NativeKivClientConfig config = c.change().apply(internalConfig());
      assertLocalFailure(c.message(), () -> NativeKivClient.createV2(config));
    }
  }

  @Test
  void settingsThatPassTheChecks() {
    assertPassesChecks(TestClients.unreachableConfig().setBackendType(" orvane-kiv "));
    assertPassesChecks(TestClients.unreachableConfig().setAddressFamily("   ").setQsn(""));
    assertPassesChecks(TestClients.unreachableConfig().setSecurityToken("  "));
    // Tuning values of 0 or below are replaced by defaults or passed on unchecked.
    assertPassesChecks(TestClients.unreachableConfig().setPartSize(-1).setMaxRetryCount(-1)
        .setConnectionTimeoutMs(0).setRequestTimeoutMs(-5).setMaxConnections(0)
        .setIdleConnectionTimeMs(-1).setMaxPrefetchTasks(-3));
    // The internal backend: discovery without endpoint, or an endpoint that makes the address
    // family irrelevant; both identity modes.
    assertPassesChecks(internalConfig().setBackendType(" dravik-kiv "));
    assertPassesChecks(internalConfig().setEndpoint("http://127.0.0.1:9").setAddressFamily("x"));
    assertPassesChecks(internalConfig().setQsn("svc").setAddressFamily(" dual-stack "));
    assertPassesChecks(internalConfig().setAuthMode("JOR_ACP").setAccessKey(null));
    assertPassesChecks(internalConfig().setAuthMode("JOR_TO_AKSK").setUserServiceName(" svc ")
        .setJorToken(" token"));
  }

  @Test
  void gettersAreCalledInTheirOrder() {
    RecordingConfig config = new RecordingConfig();
    config.setBackendType("orvane-kiv").setRegion(TestClients.REGION)
        .setEndpoint(TestClients.UNREACHABLE_ENDPOINT).setAuthMode("AKSK").setAccessKey("a")
        .setSecretKey("s");
    NativeKivClient.destroy(NativeKivClient.createV2(config));
    assertEquals(List.of("getBackendType", "getRegion", "getEndpoint", "getQsn", "getIdc",
        "getCluster", "getQelIdc", "isUseQel", "getAddressFamily", "getAuthMode", "getAccessKey",
        "getSecretKey", "getSecurityToken", "getPartSize", "getMaxRetryCount",
        "getMaxPrefetchTasks", "getSharedPrefetchTasks", "isEnableCrc", "getMaxUploadPartTasks",
        "getSharedUploadPartTasks", "isDnsCacheAsyncRefresh", "getMaxUploadPartCopyTasks",
        "getSharedUploadPartCopyTasks", "getConnectionTimeoutMs", "getRequestTimeoutMs",
        "getMaxConnections", "getIdleConnectionTimeMs", "isEnableVerifySsl"), config.calls);

    RecordingConfig identity = new RecordingConfig();
    identity.setBackendType("dravik-kiv").setEndpoint("http://127.0.0.1:9")
        .setAuthMode("JOR_TO_AKSK").setUserServiceName("svc");
    assertPassesChecks(identity);
    assertEquals(List.of("getAuthMode", "getUserServiceName", "getJorToken", "getPartSize"),
        identity.calls.subList(9, 13));
  }

  @Test
  void identityModesReadTheirGettersBeforeRefusingThePublicBackend() {
    RecordingConfig config = new RecordingConfig();
    config.setBackendType("orvane-kiv").setRegion("r").setEndpoint("e").setAuthMode("JOR_ACP");
    assertLocalFailure("ACP authentication is only supported by the DravikKiv backend",
        () -> NativeKivClient.createV2(config));
    assertEquals(List.of("getAuthMode", "getUserServiceName", "getJorToken"),
        config.calls.subList(9, config.calls.size()));
  }

  @Test
  void aGetterThatThrowsReachesTheCallerAsItself() {
    NativeKivClientConfig throwing = new NativeKivClientConfig() {
      @Override
      public long getPartSize() {
        throw new IllegalArgumentException("from the getter");
      }
    };
    throwing.setBackendType("orvane-kiv").setRegion("r").setEndpoint("e").setAuthMode("AKSK")
        .setAccessKey("a").setSecretKey("s");
    IllegalArgumentException e =
        assertThrows(IllegalArgumentException.class, () -> NativeKivClient.createV2(throwing));
    assertEquals("from the getter", e.getMessage());
  }

  @Test
  void createArgumentsAreCheckedAfterTheConfiguration() {
    assertLocalFailure("config must not be null", () -> NativeKivClient.createV2(null));
    assertLocalFailure("config must not be null",
        () -> NativeKivClient.createV2WithOptions(null, -1, -1));
    NativeKivClientConfig config = TestClients.unreachableConfig();
    assertLocalFailure("dravikKivServerTimeoutSecs must not be negative",
        () -> NativeKivClient.createV2WithDravikKivServerTimeout(internalConfig(), -1));
    assertLocalFailure("readStreamRetryCount must be greater than or equal to zero",
        () -> NativeKivClient.createV2WithOptions(config, 0, -1));
    assertLocalFailure("dravikKivServerTimeoutSecs is only supported by the DravikKiv backend",
        () -> NativeKivClient.createV2WithOptions(config, 5, 3));
    assertLocalFailure("dravikKivServerTimeoutSecs is only supported by the DravikKiv backend",
        () -> NativeKivClient.createV2WithDravikKivServerTimeout(config, 1));
    NativeKivClient.destroy(NativeKivClient.createV2WithOptions(config, 0, 0));
    NativeKivClient.destroy(NativeKivClient.createV2WithDravikKivServerTimeout(config, 0));
  }

  @Test
  void writeResourcesAreCheckedBeforeAnyGetter() {
    RecordingConfig config = new RecordingConfig();
    for (int[] bad : new int[][] {{-1, 0}, {0, -1}}) {
      assertLocalFailure("workerThreads and writeQuotaBytes must be non-negative",
          () -> NativeKivClient.createV2WithWriteResources(config, 0, 3, bad[0], bad[1]));
    }
    assertEquals(List.of(), config.calls);
    NativeKivClient.destroy(
        NativeKivClient.createV2WithWriteResources(TestClients.unreachableConfig(), 0, 3, 2, 0));
  }

  @Test
  void contextIsReadBeforeTheConfiguration(@TempDir Path temp) {
    RecordingConfig config = new RecordingConfig();
    for (String blank : new String[] {null, "", " \t"}) {
      NativeKivClientContext context = new NativeKivClientContext().setTempDirectory(blank);
      assertLocalFailure("tempDirectory must not be blank",
          () -> NativeKivClient.createV2WithContext(config, 0, 3, context));
    }
    assertEquals(List.of(), config.calls);
    NativeKivClient.destroy(
        NativeKivClient.createV2WithContext(TestClients.unreachableConfig(), 0, 3, null));

    NativeKivClientContext context =
        new NativeKivClientContext().setTempDirectory(temp.toString()).setTempQuotaBytes(1 << 20);
    NativeKivClient.destroy(
        NativeKivClient.createV2WithContext(TestClients.unreachableConfig(), 0, 3, context));
  }

  @Test
  void refreshCredentialChecksBeforeTheHandle() {
    assertLocalFailure("ak must not be null",
        () -> NativeKivClient.refreshCredential(0, null, null, null));
    assertLocalFailure("sk must not be null",
        () -> NativeKivClient.refreshCredential(0, "a", null, null));
    assertReachesLookup(h -> NativeKivClient.refreshCredential(h, "a", "s", null));
    try (TestClients.Client client = TestClients.createUnreachable()) {
      assertDoesNotThrow(() -> NativeKivClient.refreshCredential(client.handle(), "a2", "s2", "t"));
      assertDoesNotThrow(() -> NativeKivClient.refreshCredential(client.handle(), "a3", "s3", null));
    }
  }

  @Test
  void closeLeavesTheClientRegistered() {
    assertReachesLookup(NativeKivClient::close);
    try (TestClients.Client client = TestClients.createUnreachable()) {
      NativeKivClient.close(client.handle());
      NativeKivClient.close(client.handle());
      NativeKivException e = assertThrows(NativeKivException.class,
          () -> NativeKivClient.headObject(client.handle(), "bucket", "key"));
      assertNotEquals(HANDLE_NOT_FOUND, e.getMessage());
    }
  }

  @Test
  void destroyRemovesTheClientAndLaterCallsFindNoHandle() {
    for (long handle : new long[] {0, -1, UNISSUED}) {
      assertDoesNotThrow(() -> NativeKivClient.destroy(handle));
    }
    long handle = NativeKivClient.createV2(TestClients.unreachableConfig());
    NativeKivClient.destroy(handle);
    NativeKivClient.destroy(handle);
    assertLocalFailure(HANDLE_NOT_FOUND, () -> NativeKivClient.headObject(handle, "b", "k"));
    assertLocalFailure(HANDLE_NOT_FOUND, () -> NativeKivClient.close(handle));
    assertLocalFailure(HANDLE_NOT_FOUND,
        () -> NativeKivClient.refreshCredential(handle, "a", "s", null));
    assertLocalFailure(HANDLE_NOT_FOUND,
        () -> NativeKivClient.readObjectRange(handle, "b", "k", 0, 0));
  }

  /** Records every getter the library calls, in order. */
  static class RecordingConfig extends NativeKivClientConfig {
    final List<String> calls = new ArrayList<>();

    private <T> T record(String name, T value) {
      calls.add(name);
      return value;
    }

    @Override public String getBackendType() { return record("getBackendType", super.getBackendType()); }
    @Override public String getRegion() { return record("getRegion", super.getRegion()); }
    @Override public String getEndpoint() { return record("getEndpoint", super.getEndpoint()); }
    @Override public String getQsn() { return record("getQsn", super.getQsn()); }
    @Override public String getIdc() { return record("getIdc", super.getIdc()); }
    @Override public String getCluster() { return record("getCluster", super.getCluster()); }
    @Override public String getQelIdc() { return record("getQelIdc", super.getQelIdc()); }
    @Override public boolean isUseQel() { return record("isUseQel", super.isUseQel()); }
    @Override public String getAddressFamily() { return record("getAddressFamily", super.getAddressFamily()); }
    @Override public String getAuthMode() { return record("getAuthMode", super.getAuthMode()); }
    @Override public String getAccessKey() { return record("getAccessKey", super.getAccessKey()); }
    @Override public String getSecretKey() { return record("getSecretKey", super.getSecretKey()); }
    @Override public String getSecurityToken() { return record("getSecurityToken", super.getSecurityToken()); }
    @Override public String getUserServiceName() { return record("getUserServiceName", super.getUserServiceName()); }
    @Override public String getJorToken() { return record("getJorToken", super.getJorToken()); }
    @Override public long getPartSize() { return record("getPartSize", super.getPartSize()); }
    @Override public int getMaxRetryCount() { return record("getMaxRetryCount", super.getMaxRetryCount()); }
    @Override public int getMaxPrefetchTasks() { return record("getMaxPrefetchTasks", super.getMaxPrefetchTasks()); }
    @Override public int getSharedPrefetchTasks() { return record("getSharedPrefetchTasks", super.getSharedPrefetchTasks()); }
    @Override public boolean isEnableCrc() { return record("isEnableCrc", super.isEnableCrc()); }
    @Override public int getMaxUploadPartTasks() { return record("getMaxUploadPartTasks", super.getMaxUploadPartTasks()); }
    @Override public int getSharedUploadPartTasks() { return record("getSharedUploadPartTasks", super.getSharedUploadPartTasks()); }
    @Override public boolean isDnsCacheAsyncRefresh() { return record("isDnsCacheAsyncRefresh", super.isDnsCacheAsyncRefresh()); }
    @Override public int getMaxUploadPartCopyTasks() { return record("getMaxUploadPartCopyTasks", super.getMaxUploadPartCopyTasks()); }
    @Override public int getSharedUploadPartCopyTasks() { return record("getSharedUploadPartCopyTasks", super.getSharedUploadPartCopyTasks()); }
    @Override public long getConnectionTimeoutMs() { return record("getConnectionTimeoutMs", super.getConnectionTimeoutMs()); }
    @Override public long getRequestTimeoutMs() { return record("getRequestTimeoutMs", super.getRequestTimeoutMs()); }
    @Override public int getMaxConnections() { return record("getMaxConnections", super.getMaxConnections()); }
    @Override public long getIdleConnectionTimeMs() { return record("getIdleConnectionTimeMs", super.getIdleConnectionTimeMs()); }
    @Override public boolean isEnableVerifySsl() { return record("isEnableVerifySsl", super.isEnableVerifySsl()); }
  }
}
