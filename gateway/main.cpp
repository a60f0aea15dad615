// tarnel_gateway: HTTP access to Modbus, S7 and OPC UA devices on port 9600.
#include <malloc.h>

#include "app.h"

int main(int argc, char** argv) {
    // A batch request allocates and frees a few hundred kilobytes. With the
    // allocator's defaults each such free hands the pages back to the system
    // and the next request faults them in again; these bounds keep a batch
    // of up to a few thousand points in memory already mapped, and still
    // return larger frees.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    tarnel::runDaemon(argc, argv, tarnel::standardConnectors());
}
