// Encrypted framing throughput beside the raw AEAD it is built on.
//
// Goal: SecureConn seal (Write) and open (Read) reach at least 90% of the raw libsodium
// ChaCha20-Poly1305 throughput at 64 KiB writes and 75% at 1,400-byte writes, with no heap
// allocation per frame (the "allocs/iter" counter must read 0).
//
// The connection under SecureConn is an in-memory stand-in, so only the framing is measured:
// writes are dropped, reads replay frames sealed beforehand.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "p2p-vendral/auth/auth.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/crypto/secure_conn.h"
#include "bench/alloc_count.h"


namespace {

using vendral::crypto::SecureConn;

class NullConn : public base::Conn {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrEOF); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    benchmark::DoNotOptimize(b.data());
    return b.size();
  }
  base::Status Close() override { return base::Ok(); }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }
  std::string Network() const override { return "mem"; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
};

// Serves a fixed byte stream, then starts over from the beginning.
class ReplayConn : public NullConn {
 public:
  explicit ReplayConn(std::vector<uint8_t> stream) : stream_(std::move(stream)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override {
    if (pos_ == stream_.size()) pos_ = 0;
    size_t n = std::min(b.size(), stream_.size() - pos_);
    std::memcpy(b.data(), stream_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Rewind() { pos_ = 0; }

 private:
  std::vector<uint8_t> stream_;
  size_t pos_ = 0;
};

vendral::crypto::SessionKey Key() {
  // libsodium picks its vectorised code paths in its initialisation; the raw runs need it too.
  (void)vendral::crypto::InitSodium();
  vendral::crypto::SessionKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

void SetCounters(benchmark::State& state, size_t size, uint64_t allocs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// The limit: the AEAD alone, sealing into and opening from a buffer laid out as a frame buffer
// (ciphertext behind a 2-byte header), as SecureConn does.
void BM_RawSeal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in(size, 0x5a);
  std::unique_ptr<uint8_t[]> frame(new uint8_t[vendral::crypto::kFrameBufferSize]);
  uint8_t* const out = frame.get() + vendral::crypto::kFrameHeaderSize;
  const auto key = Key();
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  for (auto _ : state) {
    // A 64 KiB write is two frames in SecureConn; the limit seals the same bytes in one go.
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(size - done, vendral::crypto::kMaxFramePlaintext);
      std::memcpy(nonce + 4, &counter, 8);
      ++counter;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, in.data() + done, n, nullptr, 0,
                                                         nullptr, nonce, key.data());
      done += n;
    }
    benchmark::DoNotOptimize(out);
  }
  SetCounters(state, size, 0);
}

// Second argument: cipher helpers beside the writer (0: the writer alone). Timed in real time,
// since the helpers' CPU is not the calling thread's.
void BM_SecureConnWrite(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in(size, 0x5a);
  std::shared_ptr<vendral::crypto::CipherWorkers> workers;
  if (state.range(1) > 0) {
    workers = std::make_shared<vendral::crypto::CipherWorkers>(static_cast<size_t>(state.range(1)));
    workers->Start();
  }
  auto sc = *vendral::crypto::WrapConn(std::make_shared<NullConn>(), Key(), true, workers);
  const uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    auto n = sc->Write(in);
    benchmark::DoNotOptimize(n);
  }
  SetCounters(state, size, g_allocs.load() - a0);
}

void BM_RawOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto key = Key();
  uint8_t nonce[12] = {};
  // The frames of one write, sealed beforehand.
  std::vector<std::vector<uint8_t>> sealed;
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, vendral::crypto::kMaxFramePlaintext);
    std::vector<uint8_t> plain(n, 0x5a), ct(n + 16);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(ct.data(), ct.data() + n, nullptr, plain.data(), n, nullptr,
                                                       0, nullptr, nonce, key.data());
    sealed.push_back(std::move(ct));
    done += n;
  }
  std::vector<uint8_t> out(size);
  std::unique_ptr<uint8_t[]> frame(new uint8_t[vendral::crypto::kFrameBufferSize]);
  uint8_t* const ct = frame.get() + vendral::crypto::kFrameHeaderSize;
  for (auto _ : state) {
    // Receive (copy in), open in place, hand out (copy out): what a reader needs at the least.
    size_t done = 0;
    for (const auto& f : sealed) {
      const size_t n = f.size() - 16;
      std::memcpy(ct, f.data(), f.size());
      int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(ct, nullptr, ct, n, ct + n, nullptr, 0, nonce,
                                                                  key.data());
      benchmark::DoNotOptimize(rc);
      std::memcpy(out.data() + done, ct, n);
      done += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, size, 0);
}

// Reads whole writes of `size` bytes back, as the multiplexer above does.
void BM_SecureConnRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Enough sealed writes that a round rarely needs a fresh connection (its counters restart).
  const size_t writes = std::max<size_t>(64, (size_t{16} << 20) / size);
  auto sink = std::make_shared<ReplayConn>(std::vector<uint8_t>{});
  std::vector<uint8_t> stream;
  {
    // Capture what a dialling side writes, to be read by an accepting side.
    class Capture : public NullConn {
     public:
      explicit Capture(std::vector<uint8_t>* out) : out_(out) {}
      base::Result<size_t> Write(std::span<const uint8_t> b) override {
        out_->insert(out_->end(), b.begin(), b.end());
        return b.size();
      }
      std::vector<uint8_t>* out_;
    };
    auto w = *vendral::crypto::WrapConn(std::make_shared<Capture>(&stream), Key(), true);
    std::vector<uint8_t> in(size, 0x5a);
    for (size_t i = 0; i < writes; ++i) (void)w->Write(in);
  }
  auto replay = std::make_shared<ReplayConn>(std::move(stream));
  auto sc = *vendral::crypto::WrapConn(replay, Key(), false);
  std::vector<uint8_t> out(size);
  size_t done = 0;
  uint64_t allocs = 0;
  uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    if (done == writes) {
      state.PauseTiming();
      allocs += g_allocs.load() - a0;
      replay->Rewind();
      sc = *vendral::crypto::WrapConn(replay, Key(), false);
      done = 0;
      a0 = g_allocs.load();
      state.ResumeTiming();
    }
    size_t got = 0;
    while (got < size) {
      auto n = sc->Read(std::span(out).subspan(got));
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        return;
      }
      got += *n;
    }
    ++done;
  }
  allocs += g_allocs.load() - a0;
  SetCounters(state, size, allocs);
}

void BM_TokenRoundTrip(benchmark::State& state) {
  auto mgr = vendral::auth::Manager::NewManager(vendral::auth::MemoryPSKStore::NewMemoryPSKStore());
  const std::vector<uint8_t> key(32, 7);
  (void)mgr->AddPeer("6kQ5hSLn8tJ3wwrx3gJmVu9bYbLzbW7V3kd8EusPZtKg", key);
  for (auto _ : state) {
    auto t = mgr->GenerateToken("6kQ5hSLn8tJ3wwrx3gJmVu9bYbLzbW7V3kd8EusPZtKg");
    auto ok = mgr->Authenticate("6kQ5hSLn8tJ3wwrx3gJmVu9bYbLzbW7V3kd8EusPZtKg", *t);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_DeriveSharedKey(benchmark::State& state) {
  auto a = *vendral::crypto::GenerateKeyPair();
  auto b = *vendral::crypto::GenerateKeyPair();
  for (auto _ : state) {
    auto k = vendral::crypto::DeriveSharedKey(a.private_key, b.public_key);
    benchmark::DoNotOptimize(k);
  }
}

BENCHMARK(BM_RawSeal)->Arg(1400)->Arg(65536);
BENCHMARK(BM_SecureConnWrite)->Args({1400, 0})->Args({65536, 0})->Args({65536, 3})->Args({262144, 0})->Args({262144, 3})->UseRealTime();
BENCHMARK(BM_RawOpen)->Arg(1400)->Arg(65536);
BENCHMARK(BM_SecureConnRead)->Arg(1400)->Arg(65536);
BENCHMARK(BM_TokenRoundTrip);
BENCHMARK(BM_DeriveSharedKey);

}  // namespace
