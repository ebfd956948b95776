package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

class NativeKivClientTest {
  @Test
  void constantsBeforeAnyClientExists() {
    assertEquals(4, NativeKivClient.getAbiVersion());
    assertEquals(0x7fffff, NativeKivClient.getCapabilityFlags());
  }

  @Test
  void declaresEveryEntryAsStaticNative() {
    List<Method> natives =
        Arrays.stream(NativeKivClient.class.getDeclaredMethods())
            .filter(m -> Modifier.isNative(m.getModifiers()))
            .toList();
    assertEquals(81, natives.size());
    assertTrue(natives.stream().allMatch(m -> Modifier.isStatic(m.getModifiers())));
    assertEquals(81, natives.stream().map(Method::getName).distinct().count());
  }

  @Test
  void shutdownWithoutFileLoggingReturnsNormallyAgainAndAgain() {
    assertDoesNotThrow(NativeKivClient::shutdownTracingLogs);
    assertDoesNotThrow(NativeKivClient::shutdownTracingLogs);
    assertEquals(4, NativeKivClient.getAbiVersion());
  }

  @Test
  void exceptionCarriesItsFiveValues() {
    NativeKivException e = new NativeKivException(404, "NoSuchKey", "0017-00000001", "req-1", "gone");
    assertEquals(404, e.getStatusCode());
    assertEquals("NoSuchKey", e.getCode());
    assertEquals("0017-00000001", e.getEc());
    assertEquals("req-1", e.getRequestId());
    assertEquals("gone", e.getMessage());
  }
}
