# Every third-party library, found once for the whole tree. All come from Debian's packages
# (scripts/install-deps.sh). Packages link the targets named here.
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)                 # CURL::libcurl
find_package(OpenSSL REQUIRED)              # OpenSSL::SSL, OpenSSL::Crypto
find_package(yaml-cpp REQUIRED)             # yaml-cpp
find_package(nlohmann_json REQUIRED)        # nlohmann_json::nlohmann_json
find_package(pugixml REQUIRED)              # pugixml
find_package(Boost 1.81 REQUIRED)           # Boost::headers (Beast, Asio)
find_package(SQLiteCpp REQUIRED)            # SQLiteCpp (over libsqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)        # PkgConfig::SODIUM
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)     # PkgConfig::HTTPLIB
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET GLOBAL libprofiler)    # PkgConfig::PROFILER
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET GLOBAL libmnl)              # PkgConfig::MNL
# gRPC and protobuf: the cloud service schema (tamselcloud/api) is compiled at build time.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)           # PkgConfig::GRPCPP
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET GLOBAL protobuf)       # PkgConfig::PROTOBUF
find_program(PROTOC_PROGRAM protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN_PROGRAM grpc_cpp_plugin REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)               # PkgConfig::UUID
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)             # PkgConfig::GIO (D-Bus)
