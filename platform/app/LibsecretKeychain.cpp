#include "platform/app/LibsecretKeychain.h"

#include <libsecret/secret.h>

#include <QByteArray>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tavro::app {

namespace {

Q_LOGGING_CATEGORY(lcKeychain, "tavro.keychain")

constexpr char serviceName[] = "SSTP Tavro";

// After a cancel, how long the cancelled operation gets to report back
// before it is left to finish on its own.
constexpr gint64 cancelGraceUs = 250'000;

// schema builds the schema of our items. Stored items carry its name as the
// xdg:schema attribute; lookups and clears ignore that attribute, so that
// items stored by other tools with the same service and account match too.
SecretSchema schema(SecretSchemaFlags flags) {
    SecretSchema s{};
    s.name = "org.sstptavro.Password";
    s.flags = flags;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
}

const SecretSchema* storeSchema() {
    static const SecretSchema s = schema(SECRET_SCHEMA_NONE);
    return &s;
}

const SecretSchema* matchSchema() {
    static const SecretSchema s = schema(SECRET_SCHEMA_DONT_MATCH_NAME);
    return &s;
}

// Attributes is the attribute table of one account; it owns copies of its
// strings, so libsecret may keep it past the call that started with it.
struct Attributes {
    explicit Attributes(const QString& account)
        : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
        g_hash_table_insert(table, g_strdup("service"), g_strdup(serviceName));
        g_hash_table_insert(table, g_strdup("account"), g_strdup(account.toUtf8().constData()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    GHashTable* table;
};

// ErrorText takes over a GError and frees it.
struct ErrorText {
    ~ErrorText() {
        if (error)
            g_error_free(error);
    }
    const char* text() const { return error ? error->message : "no answer"; }

    GError* error = nullptr;
};

// Pending is the outcome of one asynchronous call. The callback shares it,
// so an abandoned call may still complete into it after we stopped waiting.
struct Pending {
    ~Pending() {
        if (result)
            g_object_unref(result);
    }
    GAsyncResult* result = nullptr;
};

void onReady(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
    (*pending)->result = static_cast<GAsyncResult*>(g_object_ref(result));
    delete pending;
}

gboolean onExpired(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// AsyncResult owns the result of a finished call.
struct AsyncResult {
    explicit AsyncResult(GAsyncResult* r = nullptr) : result(r) {}
    ~AsyncResult() {
        if (result)
            g_object_unref(result);
    }
    AsyncResult(AsyncResult&& other) noexcept : result(std::exchange(other.result, nullptr)) {}
    AsyncResult& operator=(AsyncResult&&) = delete;

    explicit operator bool() const { return result != nullptr; }
    GAsyncResult* result;
};

bool usableBusAddress(const char* address) {
    // An "autolaunch:" address would have GIO start a bus of its own.
    return address && *address && !g_str_has_prefix(address, "autolaunch:");
}

} // namespace

struct LibsecretKeychain::Impl {
    explicit Impl(std::chrono::milliseconds limit)
        : limitUs(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()),
          context(g_main_context_new()) {}

    ~Impl() {
        disconnect();
        // Let what is queued for the private context (late completions of
        // abandoned calls, the proxy's signal subscriptions) release what it
        // holds.
        for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
        }
        g_main_context_unref(context);
    }

    gint64 deadline() const { return g_get_monotonic_time() + limitUs; }

    // run starts a call with `begin(cancellable, callback, data)` on the
    // private context and waits for it until `deadline`; past it the call is
    // cancelled. The finished call's result, or nothing when it did not
    // finish in time (or the deadline had passed before it started).
    template <class Begin>
    AsyncResult run(gint64 deadlineUs, Begin&& begin) {
        if (g_get_monotonic_time() >= deadlineUs)
            return AsyncResult();
        g_main_context_push_thread_default(context);
        auto pending = std::make_shared<Pending>();
        GCancellable* cancellable = g_cancellable_new();
        begin(cancellable, &onReady, new std::shared_ptr<Pending>(pending));
        waitFor(*pending, deadlineUs);
        const bool inTime = pending->result != nullptr;
        if (!inTime) {
            // The cancelled call still reports back, most often at once;
            // waiting for that releases what it holds now rather than
            // whenever the context runs next.
            g_cancellable_cancel(cancellable);
            waitFor(*pending, g_get_monotonic_time() + cancelGraceUs);
        }
        g_object_unref(cancellable);
        g_main_context_pop_thread_default(context);
        return AsyncResult(inTime ? std::exchange(pending->result, nullptr) : nullptr);
    }

    void waitFor(const Pending& pending, gint64 deadlineUs) {
        const gint64 leftUs = deadlineUs - g_get_monotonic_time();
        if (pending.result || leftUs <= 0)
            return;
        bool expired = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<gint64>((leftUs + 999) / 1000, G_MAXINT)));
        g_source_set_callback(timer, &onExpired, &expired, nullptr);
        g_source_attach(timer, context);
        while (!pending.result && !expired)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }

    // connect makes sure we hold the session bus named by
    // DBUS_SESSION_BUS_ADDRESS and a Secret Service proxy on it. Without
    // that variable it fails at once: GIO would otherwise guess a bus or
    // launch one of its own.
    bool connect(gint64 deadlineUs) {
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!usableBusAddress(address)) {
            disconnect();
            qCDebug(lcKeychain) << "no session bus address; the secret store is not used";
            return false;
        }
        if (bus && (g_dbus_connection_is_closed(bus) || busAddress != address))
            disconnect();
        if (!bus && !openBus(address, deadlineUs))
            return false;
        return service || openService(deadlineUs);
    }

    bool openBus(const char* address, gint64 deadlineUs) {
        AsyncResult r = run(deadlineUs, [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            g_bus_get(G_BUS_TYPE_SESSION, c, cb, data);
        });
        if (!r) {
            qCWarning(lcKeychain) << "the session bus did not answer in time";
            return false;
        }
        ErrorText e;
        GDBusConnection* connection = g_bus_get_finish(r.result, &e.error);
        if (!connection) {
            qCWarning(lcKeychain) << "cannot reach the session bus:" << e.text();
            return false;
        }
        if (g_dbus_connection_is_closed(connection)) {
            qCWarning(lcKeychain) << "the session bus connection is closed";
            g_object_unref(connection);
            return false;
        }
        // The shared connection would end the whole application when the
        // bus goes away; for us that is only a keychain that fails.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        bus = connection;
        busAddress = address;
        return true;
    }

    bool openService(gint64 deadlineUs) {
        // A proxy of our own, not libsecret's process-wide one, so that
        // dropping it after a failure affects no one else.
        AsyncResult r = run(deadlineUs, [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, data);
        });
        if (!r) {
            qCWarning(lcKeychain) << "the secret store did not answer in time";
            return false;
        }
        ErrorText e;
        service = secret_service_open_finish(r.result, &e.error);
        if (!service) {
            qCWarning(lcKeychain) << "cannot reach the secret store:" << e.text();
            return false;
        }
        return true;
    }

    // dropService forgets the proxy after a failed or stalled call: the
    // store may have restarted, and its sessions with it, so the next call
    // starts afresh.
    void dropService() {
        if (service) {
            g_object_unref(service);
            service = nullptr;
        }
    }

    void disconnect() {
        dropService();
        if (bus) {
            g_object_unref(bus);
            bus = nullptr;
        }
        busAddress.clear();
    }

    void clear(const QString& account, gint64 deadlineUs) {
        Attributes attributes(account);
        AsyncResult r = run(deadlineUs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_clear(service, matchSchema(), attributes.table, c, cb, data);
        });
        if (!r) {
            qCWarning(lcKeychain) << "clearing the password of" << account << "timed out";
            dropService();
            return;
        }
        ErrorText e;
        if (!secret_service_clear_finish(service, r.result, &e.error) && e.error) {
            qCWarning(lcKeychain) << "cannot clear the password of" << account << ":" << e.text();
            dropService();
        }
    }

    bool store(const QString& account, const QString& value, gint64 deadlineUs) {
        Attributes attributes(account);
        const QByteArray label = (QStringLiteral("SSTP Tavro: ") + account).toUtf8();
        QByteArray utf8 = value.toUtf8();
        // The value copies the bytes into libsecret's non-swappable memory,
        // which it wipes when freed; our own copy is wiped right here.
        SecretValue* secret = secret_value_new(utf8.constData(), utf8.size(), "text/plain");
        explicit_bzero(utf8.data(), static_cast<std::size_t>(utf8.size()));
        AsyncResult r = run(deadlineUs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_store(service, storeSchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                 label.constData(), secret, c, cb, data);
        });
        secret_value_unref(secret);
        if (!r) {
            qCWarning(lcKeychain) << "storing the password of" << account << "timed out";
            dropService();
            return false;
        }
        ErrorText e;
        if (!secret_service_store_finish(service, r.result, &e.error)) {
            qCWarning(lcKeychain) << "cannot store the password of" << account << ":" << e.text();
            dropService();
            return false;
        }
        return true;
    }

    QString lookup(const QString& account, gint64 deadlineUs) {
        Attributes attributes(account);
        AsyncResult r = run(deadlineUs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_lookup(service, matchSchema(), attributes.table, c, cb, data);
        });
        if (!r) {
            qCWarning(lcKeychain) << "reading the password of" << account << "timed out";
            dropService();
            return {};
        }
        ErrorText e;
        SecretValue* secret = secret_service_lookup_finish(service, r.result, &e.error);
        if (!secret) {
            if (e.error) {
                qCWarning(lcKeychain) << "cannot read the password of" << account << ":" << e.text();
                dropService();
            }
            return {};
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret, &length);
        // A leading U+FEFF is part of the password, not a byte order mark.
        QStringDecoder decode(QStringDecoder::Utf8,
                              QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString text = decode(QByteArrayView(bytes, static_cast<qsizetype>(length)));
        secret_value_unref(secret);
        if (decode.hasError()) {
            qCWarning(lcKeychain) << "the stored password of" << account << "is not UTF-8 text";
            return {};
        }
        return text;
    }

    const gint64 limitUs;
    GMainContext* const context;
    GDBusConnection* bus = nullptr;
    SecretService* service = nullptr;
    std::string busAddress;
};

LibsecretKeychain::LibsecretKeychain(std::chrono::milliseconds limit) : impl_(std::make_unique<Impl>(limit)) {}

LibsecretKeychain::~LibsecretKeychain() = default;

void LibsecretKeychain::kcSet(const QString& account, const QString& value) {
    const gint64 deadline = impl_->deadline();
    answered_ = false;
    if (!impl_->connect(deadline))
        return;
    impl_->clear(account, deadline);
    // A failed delete drops the proxy; the add goes ahead on a fresh one.
    answered_ = impl_->connect(deadline) && impl_->store(account, value, deadline);
}

QString LibsecretKeychain::kcGet(const QString& account) {
    const gint64 deadline = impl_->deadline();
    answered_ = impl_->connect(deadline);
    if (!*answered_)
        return {};
    QString value = impl_->lookup(account, deadline);
    // A failed lookup drops the proxy.
    answered_ = impl_->service != nullptr;
    return value;
}

void LibsecretKeychain::kcDel(const QString& account) {
    const gint64 deadline = impl_->deadline();
    answered_ = impl_->connect(deadline);
    if (!*answered_)
        return;
    impl_->clear(account, deadline);
    answered_ = impl_->service != nullptr;
}

bool LibsecretKeychain::remembers() {
    // A proxy opens without a store behind it; a lookup of an account no
    // profile has asks the store itself (and starts it where the bus can).
    if (!answered_)
        kcGet(QStringLiteral("-"));
    return *answered_;
}

} // namespace tavro::app
