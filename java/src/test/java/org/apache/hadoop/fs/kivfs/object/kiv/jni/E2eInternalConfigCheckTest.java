package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import java.util.function.UnaryOperator;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Bad "dravik-kiv" configurations: each is refused with its own message while the settings are
 * read, before any client exists, and none of the three services sees a request.
 */
class E2eInternalConfigCheckTest {
  private static final String BUCKET = "e2e-config";
  private static InternalKivEmulator emulator;

  @BeforeAll
  static void start() throws Exception {
    emulator = InternalKivEmulator.start(BUCKET);
  }

  @AfterAll
  static void stop() {
    if (emulator != null) emulator.close();
  }

  record Bad(String message, Executable create) {}

  private static Bad bad(String message, UnaryOperator<NativeKivClientConfig> change) {
    return new Bad(message, () -> NativeKivClient.createV2(change.apply(emulator.clientConfig())));
  }

  @Test
  void badSettingsAreRefusedWithTheirMessageAndSendNothing() {
    List<Bad> cases = List.of(
        bad("backendType must be orvane-kiv or dravik-kiv", c -> c.setBackendType("Dravik-Kiv")),
        bad("backendType must not be null or blank", c -> c.setBackendType(" ")),
        bad("addressFamily must be v4, v6, or dual-stack",
            c -> c.setEndpoint(null).setAddressFamily("v5")),
        bad("authMode must not be null or blank", c -> c.setAuthMode("")),
        bad("unsupported authMode", c -> c.setAuthMode("aksk")),
        bad("accessKey must not be null or blank", c -> c.setAccessKey(null)),
        bad("secretKey must not be null or blank", c -> c.setSecretKey(" ")),
        bad("userServiceName must not be null or blank",
            c -> c.setAuthMode("JOR_TO_AKSK").setJorToken("t").setUserServiceName(" ")),
        bad("dnsCacheAsyncRefresh is not supported by the DravikKiv backend",
            c -> c.setDnsCacheAsyncRefresh(true)),
        new Bad("dravikKivServerTimeoutSecs must not be negative",
            () -> NativeKivClient.createV2WithOptions(emulator.clientConfig(), -1, 3)),
        new Bad("readStreamRetryCount must be greater than or equal to zero",
            () -> NativeKivClient.createV2WithOptions(emulator.clientConfig(), 5, -1)),
        new Bad("workerThreads and writeQuotaBytes must be non-negative",
            () -> NativeKivClient.createV2WithWriteResources(emulator.clientConfig(), 0, 3, -1,
                1 << 20)),
        new Bad("config must not be null", () -> NativeKivClient.createV2(null)));
    for (InternalKivEmulator.Service s : InternalKivEmulator.Service.values()) {
      emulator.clearJournal(s);
    }
    for (Bad b : cases) assertLocalFailure(b.message(), b.create());
    for (InternalKivEmulator.Service s : InternalKivEmulator.Service.values()) {
      assertEquals(List.of(), E2eSupport.journal(emulator.journal(s)), s.wire);
    }
  }
}
