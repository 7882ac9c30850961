// A grpc-go server for the cloud client's interoperation test. It knows no schema: a raw-bytes
// codec hands it every message as bytes. Run as "grpc_peer CERT KEY OUTFILE", it serves TLS
// with that certificate and key, writes "LISTEN <addr>" to OUTFILE, prints "ready", and then
// writes one line to OUTFILE for each call:
//
//	CALL <method> <metadata as JSON>        a unary call, answered with an empty reply
//	STREAM <method> <first request in hex>  a stream, answered with one hand-encoded push
//
// It runs until it is killed.
package main

import (
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"net"
	"os"
	"sync"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/metadata"
)

type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*(v.(*[]byte)) = append([]byte(nil), data...)
	return nil
}
func (rawCodec) String() string { return "proto" }

// StreamResponse{EventType: 3, msg: "hi"}: field 9 varint 3, field 10 length-delimited "hi".
var push = []byte{0x48, 0x03, 0x52, 0x02, 'h', 'i'}

var (
	outMu sync.Mutex
	out   *os.File
)

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Sync()
}

func handle(_ interface{}, stream grpc.ServerStream) error {
	method, _ := grpc.MethodFromServerStream(stream)
	var req []byte
	if err := stream.RecvMsg(&req); err != nil {
		return err
	}
	if method == "/peer.service.v1.Peer/Stream" {
		say("STREAM %s %s", method, hex.EncodeToString(req))
		if err := stream.SendMsg(&push); err != nil {
			return err
		}
		for {
			if err := stream.RecvMsg(&req); err != nil {
				return nil
			}
		}
	}
	md, _ := metadata.FromIncomingContext(stream.Context())
	seen := map[string]string{}
	for k, v := range md {
		if len(v) > 0 && (k == "log_record_id" || len(k) > 4 && k[len(k)-4:] == "-bin") {
			seen[k] = v[0]
		}
	}
	text, _ := json.Marshal(seen)
	say("CALL %s %s", method, text)
	empty := []byte{}
	return stream.SendMsg(&empty)
}

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	out, err = os.Create(os.Args[3])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	srv := grpc.NewServer(grpc.Creds(credentials.NewServerTLSFromCert(&cert)), grpc.CustomCodec(rawCodec{}),
		grpc.UnknownServiceHandler(handle))
	say("LISTEN %s", ln.Addr().String())
	fmt.Println("ready")
	srv.Serve(ln)
}
