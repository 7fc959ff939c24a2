package qor.loader;

import java.io.EOFException;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * A client of the sidecar's local socket: one connection, one request at a time.
 *
 * <p>Every message in either direction is one frame (integers little-endian):
 * <pre>
 *   offset 0  4 bytes  magic "QORC"
 *   offset 4  1 byte   type (request and reply codes below)
 *   offset 5  1 byte   flags, 0 to 7; sent as 0
 *   offset 6  4 bytes  payload length, 0 to MAX_PAYLOAD
 *   offset 10 length   payload
 * </pre>
 * Frames carry no request identifier: the sidecar answers requests in the order
 * they were sent, so the methods here are synchronized and each one reads its
 * reply before it returns. Every blocking step is bounded by the timeout given
 * to {@link #connect}; a sidecar that stays silent longer ends the call with an
 * {@link IOException}. The sidecar serves one connection at a time, so a
 * loader keeps one client open and closes it when it no longer needs files.
 */
public final class SidecarClient implements AutoCloseable {
    /** The largest payload either side may send (1800 MiB). */
    public static final long MAX_PAYLOAD = 0x70800000L;

    static final int REQ_MANIFEST = 0x02, RESP_MANIFEST = 0x82;
    static final int REQ_ENTRY = 0x03, RESP_ENTRY = 0x83;
    static final int REQ_ENTRY_ALT = 0x04, RESP_ENTRY_ALT = 0x84;
    static final int REQ_PING = 0x05, RESP_PONG = 0x85;
    static final int REQ_MOD_ARCHIVE = 0x06, RESP_MOD_ARCHIVE = 0x86;
    static final int REQ_SHUTDOWN = 0xF0; // never answered
    static final int RESP_NOT_FOUND = 0xFE, RESP_BAD_REQUEST = 0xFF;

    private static final byte[] MAGIC = {'Q', 'O', 'R', 'C'};
    private static final int HEADER_SIZE = 10;
    private static final int MAX_FLAGS = 7;

    /** The sidecar has no such package, mod or entry (reply RespNotFound). */
    public static final class NotFoundException extends IOException {
        private static final long serialVersionUID = 1L;

        NotFoundException(String what) {
            super("not found: " + what);
        }
    }

    /** The sidecar judged the request malformed (reply RespBadRequest). */
    public static final class BadRequestException extends IOException {
        private static final long serialVersionUID = 1L;

        BadRequestException(String what) {
            super("bad request: the sidecar rejected " + what + " as malformed");
        }
    }

    private final SocketChannel channel;
    private final Selector selector;
    private final SelectionKey key;
    private final long timeoutMillis;
    private boolean broken; // a failed exchange; guarded by this

    private SidecarClient(SocketChannel channel, Selector selector, long timeoutMillis) throws IOException {
        this.channel = channel;
        this.selector = selector;
        this.key = channel.register(selector, 0);
        this.timeoutMillis = timeoutMillis;
    }

    /**
     * The socket path of a pipe name, as the sidecar derives it: a name with a
     * "/" is the path itself, a bare name lives at /tmp/NAME.sock.
     */
    public static Path socketPath(String pipeName) {
        return Path.of(pipeName.contains("/") ? pipeName : "/tmp/" + pipeName + ".sock");
    }

    /**
     * Connects to the sidecar listening at {@code socketPath}. Every later wait
     * for the socket is bounded by {@code timeoutMillis}, which must be positive.
     */
    public static SidecarClient connect(Path socketPath, long timeoutMillis) throws IOException {
        if (timeoutMillis <= 0) throw new IllegalArgumentException("the timeout must be a positive number of ms");
        SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
        Selector selector = null;
        try {
            selector = Selector.open();
            channel.configureBlocking(false);
            SidecarClient client = new SidecarClient(channel, selector, timeoutMillis);
            if (!channel.connect(UnixDomainSocketAddress.of(socketPath))) {
                client.await(SelectionKey.OP_CONNECT);
                channel.finishConnect();
            }
            return client;
        } catch (IOException e) {
            channel.close();
            if (selector != null) selector.close();
            throw new IOException("cannot connect to the sidecar at " + socketPath + ": " + e.getMessage(), e);
        }
    }

    /** Sends {@code payload} and returns the sidecar's echo of it. */
    public synchronized byte[] ping(byte[] payload) throws IOException {
        return call(REQ_PING, payload, RESP_PONG, "ping");
    }

    /** The manifest JSON of every package the sidecar serves. */
    public synchronized Manifest manifest() throws IOException {
        try {
            byte[] json = call(REQ_MANIFEST, new byte[0], RESP_MANIFEST, "manifest");
            return Manifest.parse(new String(json, StandardCharsets.UTF_8));
        } catch (NotFoundException e) {
            throw new NotFoundException("manifest (the sidecar serves no package)");
        }
    }

    /** The plain bytes of one file of a mod, e.g. path "com/example/Hello.class". */
    public synchronized byte[] entry(String modId, String path) throws IOException {
        byte[] locator = concat(modIdField(modId), path.getBytes(StandardCharsets.UTF_8));
        return call(REQ_ENTRY, locator, RESP_ENTRY, "entry \"" + path + "\" of mod \"" + modId + "\"");
    }

    /** The whole mod as a ZIP archive of stored (uncompressed) members. */
    public synchronized byte[] modArchive(String modId) throws IOException {
        return call(REQ_MOD_ARCHIVE, modIdField(modId), RESP_MOD_ARCHIVE, "archive of mod \"" + modId + "\"");
    }

    /**
     * Asks the sidecar to stop. It sends no reply; this returns once the
     * sidecar has ended the connection, that is once it is stopping.
     */
    public synchronized void shutdown() throws IOException {
        send(REQ_SHUTDOWN, new byte[0]);
        ByteBuffer probe = ByteBuffer.allocate(1);
        while (true) {
            int n = channel.read(probe);
            if (n < 0) return;
            if (n > 0) throw new IOException("protocol error: the sidecar answered a shutdown request");
            await(SelectionKey.OP_READ);
        }
    }

    @Override
    public synchronized void close() throws IOException {
        try {
            selector.close();
        } finally {
            channel.close();
        }
    }

    /**
     * Sends one request and returns the payload of its reply of type
     * {@code expected}. Any failure other than a not-found or bad-request reply
     * may leave part of a frame unread, so it ends the use of this connection.
     */
    private byte[] call(int type, byte[] payload, int expected, String what) throws IOException {
        try {
            return exchange(type, payload, expected, what);
        } catch (NotFoundException | BadRequestException e) {
            throw e;
        } catch (IOException | RuntimeException e) {
            broken = true;
            throw e;
        }
    }

    private byte[] exchange(int type, byte[] payload, int expected, String what) throws IOException {
        send(type, payload);
        ByteBuffer header = readExactly(HEADER_SIZE).order(ByteOrder.LITTLE_ENDIAN);
        if (!Arrays.equals(Arrays.copyOf(header.array(), 4), MAGIC)) {
            throw new IOException("protocol error: the reply to " + what + " does not start with QORC");
        }
        int reply = Byte.toUnsignedInt(header.get(4));
        long length = Integer.toUnsignedLong(header.getInt(6));
        if (Byte.toUnsignedInt(header.get(5)) > MAX_FLAGS || length > MAX_PAYLOAD) {
            throw new IOException("protocol error: malformed reply header to " + what);
        }
        // Read the payload even when it is not wanted, so that the next
        // request starts on a frame boundary.
        byte[] body = readExactly((int) length).array();
        if (reply == expected) return body;
        if (reply == RESP_NOT_FOUND) throw new NotFoundException(what);
        if (reply == RESP_BAD_REQUEST) throw new BadRequestException(what);
        throw new IOException(String.format("protocol error: reply 0x%02x to request 0x%02x (%s)", reply, type, what));
    }

    private void send(int type, byte[] payload) throws IOException {
        if (broken) throw new IOException("the connection failed earlier and is out of step; connect again");
        if (payload.length > MAX_PAYLOAD) throw new IllegalArgumentException("payload over " + MAX_PAYLOAD + " bytes");
        ByteBuffer frame = ByteBuffer.allocate(HEADER_SIZE + payload.length).order(ByteOrder.LITTLE_ENDIAN);
        frame.put(MAGIC).put((byte) type).put((byte) 0).putInt(payload.length).put(payload).flip();
        while (frame.hasRemaining()) {
            if (channel.write(frame) == 0) await(SelectionKey.OP_WRITE);
        }
    }

    /** Exactly {@code size} bytes, however the stream splits them. */
    private ByteBuffer readExactly(int size) throws IOException {
        ByteBuffer buffer = ByteBuffer.allocate(size);
        while (buffer.hasRemaining()) {
            int n = channel.read(buffer);
            if (n < 0) throw new EOFException("the sidecar closed the connection before its whole reply arrived");
            if (n == 0) await(SelectionKey.OP_READ);
        }
        return buffer.flip();
    }

    /** Waits until the channel is ready for {@code operation}, at most the timeout. */
    private void await(int operation) throws IOException {
        key.interestOps(operation);
        if (selector.select(timeoutMillis) == 0) {
            throw new IOException("the sidecar did not answer within " + timeoutMillis
                    + " ms (it serves one connection at a time: is another client connected?)");
        }
        selector.selectedKeys().clear();
    }

    /** The 16-bit little-endian length and the UTF-8 bytes of a mod id. */
    private static byte[] modIdField(String modId) {
        byte[] id = modId.getBytes(StandardCharsets.UTF_8);
        if (id.length > 0xFFFF) throw new IllegalArgumentException("mod id longer than 65535 bytes");
        return concat(new byte[] {(byte) id.length, (byte) (id.length >>> 8)}, id);
    }

    private static byte[] concat(byte[] first, byte[] second) {
        byte[] both = Arrays.copyOf(first, first.length + second.length);
        System.arraycopy(second, 0, both, first.length, second.length);
        return both;
    }
}
