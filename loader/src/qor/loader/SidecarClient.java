package qor.loader;

import java.io.EOFException;
import java.io.IOException;
import java.net.SocketException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.Arrays;

/**
 * A client of the sidecar's local socket, safe to share between threads: each
 * request borrows a connection of a small pool, so requests from different
 * threads travel side by side, each on its own connection.
 *
 * <p>Every message in either direction is one frame (integers little-endian):
 * <pre>
 *   offset 0  4 bytes  magic "QORC"
 *   offset 4  1 byte   type (request and reply codes below)
 *   offset 5  1 byte   flags, 0 to 7; sent as 0
 *   offset 6  4 bytes  payload length, 0 to MAX_PAYLOAD
 *   offset 10 length   payload
 * </pre>
 * Frames carry no request identifier: the sidecar answers the requests of one
 * connection in the order they were sent, so a connection carries one request
 * at a time and its reply is read before the connection goes back to the
 * pool. The pool opens a connection when a request finds none idle, up to its
 * size; beyond that a request waits for one to come back. Idle connections
 * stay open for the next requests. Every blocking step on a connection is
 * bounded by the timeout given to {@link #connect}; a sidecar that stays
 * silent longer ends the call with an {@link IOException}.
 */
public final class SidecarClient implements AutoCloseable {
    /** The largest payload either side may send (1800 MiB). */
    public static final long MAX_PAYLOAD = 0x70800000L;
    /** Connections a client opens at most unless told otherwise. */
    public static final int DEFAULT_CONNECTIONS = 8;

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

    /**
     * The connection ended before the request reached the sidecar or before
     * any byte of the reply came back: on a connection that sat idle in the
     * pool, the sidecar may have closed it meanwhile, and the request is sent
     * again on a new one.
     */
    private static final class EndedBeforeReply extends EOFException {
        private static final long serialVersionUID = 1L;

        EndedBeforeReply(String message) {
            super(message);
        }
    }

    private final Path socketPath;
    private final long timeoutMillis;
    private final int maxConnections;
    private final ArrayDeque<Connection> idle = new ArrayDeque<>(); // most recently returned last; guarded by this
    private int open; // connections open, idle or lent; guarded by this
    private int opened; // connections opened since connect; guarded by this
    private boolean closed; // guarded by this

    private SidecarClient(Path socketPath, long timeoutMillis, int maxConnections) {
        this.socketPath = socketPath;
        this.timeoutMillis = timeoutMillis;
        this.maxConnections = maxConnections;
    }

    /**
     * The socket path of a pipe name, as the sidecar derives it: a name with a
     * "/" is the path itself, a bare name lives at /tmp/NAME.sock.
     */
    public static Path socketPath(String pipeName) {
        return Path.of(pipeName.contains("/") ? pipeName : "/tmp/" + pipeName + ".sock");
    }

    /**
     * A client of the sidecar listening at {@code socketPath}, with a pool of
     * at most {@link #DEFAULT_CONNECTIONS} connections; the first one is
     * opened now. Every later wait for the socket is bounded by
     * {@code timeoutMillis}, which must be positive.
     */
    public static SidecarClient connect(Path socketPath, long timeoutMillis) throws IOException {
        return connect(socketPath, timeoutMillis, DEFAULT_CONNECTIONS);
    }

    /** The same with a pool of at most {@code maxConnections} connections (at least 1). */
    public static SidecarClient connect(Path socketPath, long timeoutMillis, int maxConnections) throws IOException {
        if (timeoutMillis <= 0) throw new IllegalArgumentException("the timeout must be a positive number of ms");
        if (maxConnections < 1) throw new IllegalArgumentException("the pool needs at least one connection");
        SidecarClient client = new SidecarClient(socketPath, timeoutMillis, maxConnections);
        client.giveBack(client.borrow(false), true);
        return client;
    }

    /** Sends {@code payload} and returns the sidecar's echo of it. */
    public byte[] ping(byte[] payload) throws IOException {
        return call(REQ_PING, payload, RESP_PONG, "ping");
    }

    /** The manifest JSON of every package the sidecar serves. */
    public Manifest manifest() throws IOException {
        try {
            byte[] json = call(REQ_MANIFEST, new byte[0], RESP_MANIFEST, "manifest");
            return Manifest.parse(new String(json, StandardCharsets.UTF_8));
        } catch (NotFoundException e) {
            throw new NotFoundException("manifest (the sidecar serves no package)");
        }
    }

    /** The plain bytes of one file of a mod, e.g. path "com/example/Hello.class". */
    public byte[] entry(String modId, String path) throws IOException {
        byte[] locator = concat(modIdField(modId), path.getBytes(StandardCharsets.UTF_8));
        return call(REQ_ENTRY, locator, RESP_ENTRY, "entry \"" + path + "\" of mod \"" + modId + "\"");
    }

    /** The whole mod as a ZIP archive of stored (uncompressed) members. */
    public byte[] modArchive(String modId) throws IOException {
        return call(REQ_MOD_ARCHIVE, modIdField(modId), RESP_MOD_ARCHIVE, "archive of mod \"" + modId + "\"");
    }

    /**
     * Asks the sidecar to stop. It sends no reply; this returns once the
     * sidecar has ended the connection, that is once it is stopping.
     */
    public void shutdown() throws IOException {
        withConnection(connection -> {
            connection.send(REQ_SHUTDOWN, new byte[0]);
            connection.awaitEnd();
            return null;
        });
    }

    /** The number of connections opened so far, for tests and diagnostics. */
    public synchronized int connectionsOpened() {
        return opened;
    }

    /** Closes the idle connections now and the lent ones as they come back; later requests fail. */
    @Override
    public synchronized void close() throws IOException {
        closed = true;
        notifyAll();
        IOException failure = null;
        while (!idle.isEmpty()) {
            try {
                drop(idle.pollFirst());
            } catch (IOException e) {
                failure = e;
            }
        }
        if (failure != null) throw failure;
    }

    /** One request and its reply over a connection lent for it. */
    private interface Exchange<T> {
        T over(Connection connection) throws IOException;
    }

    private byte[] call(int type, byte[] payload, int expected, String what) throws IOException {
        return withConnection(connection -> connection.exchange(type, payload, expected, what));
    }

    /**
     * Runs {@code exchange} over a pooled connection. When a connection that
     * has served requests before turns out to be ended by the sidecar before
     * the request reached it or before any byte of the reply came back, the
     * exchange runs once more over a new connection: every request that has
     * a reply only reads.
     */
    private <T> T withConnection(Exchange<T> exchange) throws IOException {
        Connection connection = borrow(false);
        try {
            return lend(connection, exchange);
        } catch (EndedBeforeReply e) {
            if (!connection.served) throw e;
        }
        return lend(borrow(true), exchange);
    }

    /**
     * Runs {@code exchange} over {@code connection}, then gives the connection
     * back to the pool after a reply, or closes it after any other failure: it
     * may hold part of a frame.
     */
    private <T> T lend(Connection connection, Exchange<T> exchange) throws IOException {
        boolean reusable = false;
        try {
            T result = exchange.over(connection);
            reusable = true;
            return result;
        } catch (NotFoundException | BadRequestException e) {
            reusable = true;
            throw e;
        } finally {
            connection.served |= reusable;
            giveBack(connection, reusable);
        }
    }

    /**
     * An idle connection (unless {@code fresh}), or a new one while fewer than
     * the pool's size are open; otherwise waits for one to come back. A fresh
     * one makes room by closing an idle one.
     */
    private Connection borrow(boolean fresh) throws IOException {
        synchronized (this) {
            while (!closed && (fresh || idle.isEmpty()) && open >= maxConnections) {
                if (!idle.isEmpty()) {
                    drop(idle.pollFirst());
                    continue;
                }
                try {
                    wait();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new IOException("interrupted while waiting for a connection to the sidecar", e);
                }
            }
            if (closed) throw new IOException("the client is closed");
            if (!fresh && !idle.isEmpty()) return idle.pollLast();
            ++open;
            ++opened;
        }
        try {
            return Connection.open(socketPath, timeoutMillis);
        } catch (IOException | RuntimeException e) {
            synchronized (this) {
                --open;
                notifyAll();
            }
            throw e;
        }
    }

    private synchronized void giveBack(Connection connection, boolean reusable) throws IOException {
        notifyAll();
        if (reusable && !closed && !connection.ended) {
            idle.addLast(connection);
        } else {
            drop(connection);
        }
    }

    private synchronized void drop(Connection connection) throws IOException {
        --open;
        notifyAll();
        connection.close();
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

    /** One connection to the sidecar; used by one thread at a time. */
    private static final class Connection {
        private final SocketChannel channel;
        private final Selector selector;
        private final SelectionKey key;
        private final long timeoutMillis;
        // Written and read by the thread that holds the connection, or under
        // the client's lock while it is idle.
        boolean served; // a request has had its reply over it
        boolean ended; // the sidecar has ended it

        private Connection(SocketChannel channel, Selector selector, long timeoutMillis) throws IOException {
            this.channel = channel;
            this.selector = selector;
            this.key = channel.register(selector, 0);
            this.timeoutMillis = timeoutMillis;
        }

        static Connection open(Path socketPath, long timeoutMillis) throws IOException {
            SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
            Selector selector = null;
            try {
                selector = Selector.open();
                channel.configureBlocking(false);
                Connection connection = new Connection(channel, selector, timeoutMillis);
                if (!channel.connect(UnixDomainSocketAddress.of(socketPath))) {
                    connection.await(SelectionKey.OP_CONNECT);
                    channel.finishConnect();
                }
                return connection;
            } catch (IOException e) {
                channel.close();
                if (selector != null) selector.close();
                throw new IOException("cannot connect to the sidecar at " + socketPath + ": " + e.getMessage(), e);
            }
        }

        byte[] exchange(int type, byte[] payload, int expected, String what) throws IOException {
            send(type, payload);
            ByteBuffer header = ByteBuffer.allocate(HEADER_SIZE).order(ByteOrder.LITTLE_ENDIAN);
            if (!readInto(header)) {
                throw new EndedBeforeReply("the sidecar closed the connection before its whole reply arrived");
            }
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
            ByteBuffer body = ByteBuffer.allocate((int) length);
            if (!readInto(body)) throw new EOFException("the sidecar closed the connection before its whole reply arrived");
            if (reply == expected) return body.array();
            if (reply == RESP_NOT_FOUND) throw new NotFoundException(what);
            if (reply == RESP_BAD_REQUEST) throw new BadRequestException(what);
            throw new IOException(String.format("protocol error: reply 0x%02x to request 0x%02x (%s)", reply, type, what));
        }

        /** Writes one frame; a sidecar that has ended the connection is an EndedBeforeReply. */
        void send(int type, byte[] payload) throws IOException {
            if (payload.length > MAX_PAYLOAD) throw new IllegalArgumentException("payload over " + MAX_PAYLOAD + " bytes");
            ByteBuffer frame = ByteBuffer.allocate(HEADER_SIZE + payload.length).order(ByteOrder.LITTLE_ENDIAN);
            frame.put(MAGIC).put((byte) type).put((byte) 0).putInt(payload.length).put(payload).flip();
            try {
                while (frame.hasRemaining()) {
                    if (channel.write(frame) == 0) await(SelectionKey.OP_WRITE);
                }
            } catch (SilenceException e) {
                throw e;
            } catch (IOException e) {
                EndedBeforeReply end = new EndedBeforeReply("the sidecar closed the connection: " + e.getMessage());
                end.initCause(e);
                throw end;
            }
        }

        /** Waits until the sidecar ends the connection without sending anything. */
        void awaitEnd() throws IOException {
            ByteBuffer probe = ByteBuffer.allocate(1);
            if (readInto(probe)) throw new IOException("protocol error: the sidecar answered a shutdown request");
            ended = true;
        }

        /**
         * Fills {@code buffer}, however the stream splits it: true when it is
         * full, false when the sidecar ended the connection before its first
         * byte (at the end of the stream, or by a reset: it closed the
         * connection with our request unread). An end after the first byte is
         * an EOFException.
         */
        private boolean readInto(ByteBuffer buffer) throws IOException {
            boolean any = false;
            while (buffer.hasRemaining()) {
                int n;
                try {
                    n = channel.read(buffer);
                } catch (SocketException e) {
                    if (any) throw e;
                    n = -1;
                }
                if (n < 0 && !any) {
                    ended = true;
                    return false;
                }
                if (n < 0) throw new EOFException("the sidecar closed the connection before its whole reply arrived");
                if (n == 0) await(SelectionKey.OP_READ);
                any |= n > 0;
            }
            return true;
        }

        /** Waits until the channel is ready for {@code operation}, at most the timeout. */
        private void await(int operation) throws IOException {
            key.interestOps(operation);
            if (selector.select(timeoutMillis) == 0) throw new SilenceException(timeoutMillis);
            selector.selectedKeys().clear();
        }

        void close() throws IOException {
            try {
                selector.close();
            } finally {
                channel.close();
            }
        }
    }

    /** The sidecar stayed silent for longer than the timeout. */
    private static final class SilenceException extends IOException {
        private static final long serialVersionUID = 1L;

        SilenceException(long timeoutMillis) {
            super("the sidecar did not answer within " + timeoutMillis + " ms");
        }
    }
}
