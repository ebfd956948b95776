package org.apache.hadoop.fs.kivfs.object.kiv.jni.bench;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.net.HttpURLConnection;
import java.net.URI;
import java.net.URLEncoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.LongSupplier;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient;
import org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClientConfig;

/**
 * Listing a whole bucket through JNI beside a plain client (one kept-alive HTTP connection asking
 * for the same pages of 1,000 and decoding each JSON page): listObjects paged by hand, the
 * listing, version-listing and walk streams without read-ahead, and one page with delimiter "/".
 * Each round runs every way once, in turn, so that the machine's load falls on all of them
 * alike. Prints "name value" lines (wall and process CPU in milliseconds summed over the rounds,
 * objects per pass) for bench/listing_bench.sh.
 *
 * <p>usage: ListingBench ENDPOINT REGION AK SK BUCKET PORT OBJECTS FOLDERS ROUNDS
 */
public final class ListingBench {
  private static final int PAGE = 1000;

  private ListingBench() {}

  private static final class Phase {
    final String name;
    final LongSupplier pass;
    long wallNanos;
    long cpuNanos;
    long items = -1;

    Phase(String name, LongSupplier pass) {
      this.name = name;
      this.pass = pass;
    }

    void run(boolean measured) {
      long cpu0 = BenchSupport.processCpuNanos();
      long t0 = System.nanoTime();
      long listed = pass.getAsLong();
      long wall = System.nanoTime() - t0;
      long cpu = BenchSupport.processCpuNanos() - cpu0;
      if (items >= 0 && items != listed) {
        throw new IllegalStateException(name + " listed " + listed + ", before " + items);
      }
      items = listed;
      if (measured) {
        wallNanos += wall;
        cpuNanos += cpu;
      }
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 9) {
      System.err.println(
          "usage: ListingBench ENDPOINT REGION AK SK BUCKET PORT OBJECTS FOLDERS ROUNDS");
      System.exit(2);
    }
    // The plain client names the bucket in the Host header, as a virtual-host request.
    System.setProperty("sun.net.http.allowRestrictedHeaders", "true");
    String bucket = args[4];
    int port = Integer.parseInt(args[5]);
    int objects = Integer.parseInt(args[6]);
    int folders = Integer.parseInt(args[7]);
    int rounds = Integer.parseInt(args[8]);
    NativeKivClientConfig config = BenchSupport.emulatorClient(args)
        .setMaxRetryCount(0)
        .setConnectionTimeoutMs(2_000)
        .setRequestTimeoutMs(30_000);
    long handle = NativeKivClient.createV2(config);
    try {
      populate(handle, bucket, objects, folders);
      PlainClient plain = new PlainClient(port, bucket);
      List<Phase> phases = new ArrayList<>();
      phases.add(new Phase("plain", () -> plain.listAll()));
      phases.add(new Phase("list_objects", () -> listObjectsByHand(handle, bucket)));
      phases.add(new Phase("list_stream", () -> listStream(handle, bucket)));
      phases.add(new Phase("version_stream", () -> versionStream(handle, bucket)));
      phases.add(new Phase("walk_stream", () -> walkStream(handle, bucket)));
      // One page of common prefixes, repeated so that it weighs as much as a pass.
      int repeats = Math.max(1, objects / PAGE);
      phases.add(new Phase("plain_delimiter", () -> {
        long n = 0;
        for (int i = 0; i < repeats; i++) n += plain.listPage("/", "").count;
        return n;
      }));
      phases.add(new Phase("delimiter_page", () -> {
        long n = 0;
        for (int i = 0; i < repeats; i++) n += delimiterPage(handle, bucket);
        return n;
      }));
      for (Phase phase : phases) phase.run(false);
      for (int round = 0; round < rounds; round++) {
        for (Phase phase : phases) phase.run(true);
      }
      System.out.printf("rounds %d%n", rounds);
      for (Phase phase : phases) {
        System.out.printf("%s_items %d%n", phase.name, phase.items);
        System.out.printf("%s_wall_ms %.3f%n", phase.name, phase.wallNanos / 1e6);
        System.out.printf("%s_cpu_ms %.3f%n", phase.name, phase.cpuNanos / 1e6);
      }
    } finally {
      NativeKivClient.destroy(handle);
    }
  }

  /** OBJECTS small objects spread evenly over FOLDERS folders, written from 16 threads. */
  private static void populate(long handle, String bucket, int objects, int folders)
      throws InterruptedException {
    int threads = 16;
    byte[] data = {'x'};
    AtomicReference<Throwable> failure = new AtomicReference<>();
    List<Thread> workers = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      final int first = t;
      Thread worker = new Thread(() -> {
        try {
          for (int i = first; i < objects; i += threads) {
            String key = String.format("d%05d/o%07d", i % folders, i);
            NativeKivClient.putObject(handle, bucket, key, data, "", "", false);
          }
        } catch (Throwable e) {
          failure.compareAndSet(null, e);
        }
      });
      worker.start();
      workers.add(worker);
    }
    for (Thread worker : workers) worker.join();
    if (failure.get() != null) throw new IllegalStateException(failure.get());
  }

  @SuppressWarnings("unchecked")
  private static int sizeOf(Map<String, Object> map, String key) {
    Object list = map.get(key);
    return list == null ? 0 : ((List<Object>) list).size();
  }

  private static long listObjectsByHand(long handle, String bucket) {
    long n = 0;
    String token = "";
    while (true) {
      Map<String, Object> page =
          NativeKivClient.listObjects(handle, bucket, "", PAGE, "", token, "");
      n += sizeOf(page, "objects");
      if (!Boolean.TRUE.equals(page.get("isTruncated"))) return n;
      token = (String) page.get("nextContinuationToken");
    }
  }

  private static long delimiterPage(long handle, String bucket) {
    Map<String, Object> page = NativeKivClient.listObjects(handle, bucket, "", PAGE, "/", "", "");
    return sizeOf(page, "commonPrefixes") + sizeOf(page, "objects");
  }

  private static long listStream(long handle, String bucket) {
    long stream = NativeKivClient.openListStream(
        handle, bucket, "", PAGE, "", false, "", "", 1, 0, false, false, 0);
    try {
      long n = 0;
      while (true) {
        Map<String, Object> batch = NativeKivClient.nextListBatch(stream);
        n += sizeOf(batch, "objects");
        if (Boolean.TRUE.equals(batch.get("endOfStream"))) return n;
      }
    } finally {
      NativeKivClient.closeListStream(stream);
    }
  }

  private static long versionStream(long handle, String bucket) {
    long stream = NativeKivClient.openListVersionStream(
        handle, bucket, "", PAGE, "", false, "", "", 1, 0, false, false, 0);
    try {
      long n = 0;
      while (true) {
        Map<String, Object> batch = NativeKivClient.nextListVersionBatch(stream);
        n += sizeOf(batch, "versions") + sizeOf(batch, "deleteMarkers");
        if (Boolean.TRUE.equals(batch.get("endOfStream"))) return n;
      }
    } finally {
      NativeKivClient.closeListVersionStream(stream);
    }
  }

  private static long walkStream(long handle, String bucket) {
    long stream = NativeKivClient.openWalkStream(handle, bucket, "", PAGE, false, 0);
    try {
      long n = 0;
      while (true) {
        Map<String, Object> batch = NativeKivClient.nextWalkBatch(stream);
        n += sizeOf(batch, "objects");
        if (Boolean.TRUE.equals(batch.get("endOfStream"))) return n;
      }
    } finally {
      NativeKivClient.closeWalkStream(stream);
    }
  }

  /** One kept-alive connection (the JDK's keep-alive cache) asking for pages of 1,000. */
  private static final class PlainClient {
    private final String base;
    private final String host;

    PlainClient(int port, String bucket) {
      this.base = "http://127.0.0.1:" + port + "/?list-type=2&max-keys=" + PAGE;
      this.host = bucket + ".localhost:" + port;
    }

    record Page(long count, String next) {}

    long listAll() {
      long n = 0;
      String token = "";
      while (true) {
        Page page = listPage("", token);
        n += page.count;
        if (page.next == null) return n;
        token = page.next;
      }
    }

    @SuppressWarnings("unchecked")
    Page listPage(String delimiter, String token) {
      try {
        StringBuilder url = new StringBuilder(base);
        if (!delimiter.isEmpty()) url.append("&delimiter=").append(encode(delimiter));
        if (!token.isEmpty()) url.append("&continuation-token=").append(encode(token));
        HttpURLConnection connection =
            (HttpURLConnection) URI.create(url.toString()).toURL().openConnection();
        connection.setRequestProperty("Host", host);
        if (connection.getResponseCode() != 200) {
          throw new IllegalStateException("listing answered " + connection.getResponseCode());
        }
        ByteArrayOutputStream body = new ByteArrayOutputStream(1 << 18);
        try (InputStream in = connection.getInputStream()) {
          in.transferTo(body);
        }
        Map<String, Object> page =
            (Map<String, Object>) PlainJson.decode(body.toString(StandardCharsets.UTF_8));
        long count = sizeOf(page, "Contents") + sizeOf(page, "CommonPrefixes");
        String next = Boolean.TRUE.equals(page.get("IsTruncated"))
            ? (String) page.get("NextContinuationToken")
            : null;
        return new Page(count, next);
      } catch (java.io.IOException e) {
        throw new IllegalStateException(e);
      }
    }

    private static String encode(String text) {
      return URLEncoder.encode(text, StandardCharsets.UTF_8);
    }
  }
}
