// The long-lived part of the responder: a fixed number of worker processes
// on one listening socket, each serving one request at a time.

#ifndef ZEDVARN_FCGI_WORKER_POOL_H_
#define ZEDVARN_FCGI_WORKER_POOL_H_

namespace zedvarn {

// Starts `children` workers on `listenDescriptor` and keeps that many
// running until SIGTERM, SIGINT, SIGHUP or SIGUSR1: then each worker stops
// taking requests, finishes the one it runs, and exits. Returns the exit
// status of the responder once every worker has ended.
int runWorkerPool(int listenDescriptor, int children, char* programPath);

}  // namespace zedvarn

#endif  // ZEDVARN_FCGI_WORKER_POOL_H_
