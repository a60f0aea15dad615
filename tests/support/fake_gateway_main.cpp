// The daemon with one more /connect row, "fake", for the integration tests
// of the HTTP frame and the pool.
#include "app.h"
#include "fake_driver.h"

int main(int argc, char** argv) {
    auto table = tarnel::standardConnectors();
    table.emplace("fake", tarnel::testing::fakeConnector);
    tarnel::runDaemon(argc, argv, std::move(table));
}
