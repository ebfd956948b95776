package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.Map;
import java.util.TreeMap;
import org.junit.jupiter.api.Test;

/** The option classes answer exactly the accessors, with the types, that the library calls. */
class OptionClassesTest {
  private static Map<String, String> accessors(Class<?> type) {
    Map<String, String> found = new TreeMap<>();
    for (Method m : type.getDeclaredMethods()) {
      boolean accessor =
          Modifier.isPublic(m.getModifiers())
              && !Modifier.isStatic(m.getModifiers())
              && m.getParameterCount() == 0
              && !Arrays.asList("toString", "hashCode").contains(m.getName());
      if (accessor) found.put(m.getName(), m.getReturnType().getSimpleName());
    }
    return found;
  }

  private static Map<String, String> expect(String... pairs) {
    Map<String, String> expected = new TreeMap<>();
    for (int i = 0; i < pairs.length; i += 2) expected.put(pairs[i], pairs[i + 1]);
    return expected;
  }

  private static final String[] WRITE = {
    "getContentType", "String", "getStorageClass", "String", "isForbidOverwrite", "boolean",
    "getCannedAcl", "String"
  };

  private static String[] with(String[] base, String... more) {
    String[] all = Arrays.copyOf(base, base.length + more.length);
    System.arraycopy(more, 0, all, base.length, more.length);
    return all;
  }

  @Test
  void clientConfiguration() {
    assertEquals(
        expect(
            "getBackendType", "String", "getRegion", "String", "getEndpoint", "String",
            "getQsn", "String", "getIdc", "String", "getCluster", "String", "getQelIdc", "String",
            "isUseQel", "boolean", "getAddressFamily", "String", "getAuthMode", "String",
            "getAccessKey", "String", "getSecretKey", "String", "getSecurityToken", "String",
            "getUserServiceName", "String", "getJorToken", "String", "getPartSize", "long",
            "getMaxRetryCount", "int", "getMaxPrefetchTasks", "int", "getSharedPrefetchTasks",
            "int", "isEnableCrc", "boolean", "getMaxUploadPartTasks", "int",
            "getSharedUploadPartTasks", "int", "isDnsCacheAsyncRefresh", "boolean",
            "getMaxUploadPartCopyTasks", "int", "getSharedUploadPartCopyTasks", "int",
            "getConnectionTimeoutMs", "long", "getRequestTimeoutMs", "long",
            "getMaxConnections", "int", "getIdleConnectionTimeMs", "long", "isEnableVerifySsl",
            "boolean"),
        accessors(NativeKivClientConfig.class));
  }

  @Test
  void contextWriteMkdirSymlinkAndDeleteOptions() {
    assertEquals(
        expect("getTempDirectory", "String", "getTempQuotaBytes", "long"),
        accessors(NativeKivClientContext.class));
    assertEquals(expect(WRITE), accessors(NativeWriteOptions.class));
    assertEquals(
        expect(with(WRITE, "getCheckExistsMode", "int", "isCreateParents", "boolean",
            "getUserMetadata", "Map")),
        accessors(NativeMkdirOptions.class));
    assertEquals(
        expect(with(WRITE, "getTargetBucket", "String", "getTargetKey", "String",
            "getUserMetadata", "Map")),
        accessors(NativeSymlinkOptions.class));
    assertEquals(
        expect("deleteAllBatchSize", "int", "nativeRetryCount", "int", "retryIntervalMillis",
            "long", "deleteListMaxKeys", "int", "nativeRetryableCodes", "String[]"),
        accessors(NativeDeleteOptions.class));
  }

  @Test
  void certificateVerificationIsOnUnlessSwitchedOff() {
    assertEquals(true, new NativeKivClientConfig().isEnableVerifySsl());
  }
}
