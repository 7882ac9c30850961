// A peer built on hashicorp/yamux (Debian's golang-github-hashicorp-yamux-dev), used to check
// that our multiplexer speaks the same frames. Built offline in GOPATH mode by the test.
//
//	yamux_peer listen|dial <addr> <streams> <bytes>
//
// "listen" prints "ADDR <host:port>" and takes the server role on the first connection;
// "dial" connects and takes the client role. Either way the peer echoes every stream the
// other side opens (reading <bytes>, writing them back) and opens <streams> streams of its
// own, each writing a pattern of <bytes> and checking the echo. Prints "OK" on success.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int, seed byte) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = seed + byte(i*7) + byte(i>>9)
	}
	return b
}

func fail(f string, a ...interface{}) {
	fmt.Fprintf(os.Stdout, "FAIL "+f+"\n", a...)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 5 {
		fail("usage: yamux_peer listen|dial addr streams bytes")
	}
	mode, addr := os.Args[1], os.Args[2]
	streams, _ := strconv.Atoi(os.Args[3])
	size, _ := strconv.Atoi(os.Args[4])

	cfg := yamux.DefaultConfig()
	cfg.MaxStreamWindowSize = 1 << 20 // the SYN then carries extra credit
	cfg.LogOutput = os.Stderr

	var sess *yamux.Session
	switch mode {
	case "listen":
		ln, err := net.Listen("tcp", addr)
		if err != nil {
			fail("listen: %v", err)
		}
		fmt.Printf("ADDR %s\n", ln.Addr())
		conn, err := ln.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		ln.Close()
		if sess, err = yamux.Server(conn, cfg); err != nil {
			fail("server: %v", err)
		}
	case "dial":
		conn, err := net.Dial("tcp", addr)
		if err != nil {
			fail("dial: %v", err)
		}
		if sess, err = yamux.Client(conn, cfg); err != nil {
			fail("client: %v", err)
		}
	default:
		fail("unknown mode %q", mode)
	}

	var wg sync.WaitGroup
	errs := make(chan error, 2*streams+1)
	wg.Add(1)
	go func() { // echo what the other side opens
		defer wg.Done()
		var ew sync.WaitGroup
		for i := 0; i < streams; i++ {
			st, err := sess.AcceptStream()
			if err != nil {
				errs <- fmt.Errorf("accept stream: %v", err)
				return
			}
			ew.Add(1)
			go func(st *yamux.Stream) {
				defer ew.Done()
				buf := make([]byte, size)
				if _, err := io.ReadFull(st, buf); err != nil {
					errs <- fmt.Errorf("echo read %d: %v", st.StreamID(), err)
					return
				}
				if _, err := st.Write(buf); err != nil {
					errs <- fmt.Errorf("echo write %d: %v", st.StreamID(), err)
				}
				st.Close()
			}(st)
		}
		ew.Wait()
	}()
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := sess.OpenStream()
			if err != nil {
				errs <- fmt.Errorf("open: %v", err)
				return
			}
			want := pattern(size, byte(100+i))
			if _, err := st.Write(want); err != nil {
				errs <- fmt.Errorf("write: %v", err)
				return
			}
			got := make([]byte, size)
			if _, err := io.ReadFull(st, got); err != nil {
				errs <- fmt.Errorf("read echo %d: %v", st.StreamID(), err)
				return
			}
			if !bytes.Equal(got, want) {
				errs <- fmt.Errorf("echo of stream %d differs", st.StreamID())
			}
			st.Close()
		}(i)
	}
	if _, err := sess.Ping(); err != nil {
		errs <- fmt.Errorf("ping: %v", err)
	}
	done := make(chan struct{})
	go func() { wg.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(60 * time.Second):
		fail("timed out")
	}
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	fmt.Println("OK")
	// Leave the session open until the other side has read everything and closes.
	buf := make([]byte, 1)
	os.Stdin.Read(buf)
	sess.Close()
}
