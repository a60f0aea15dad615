/*
 * Encodes two metrics into a Sparkplug B payload, decodes it back to JSON,
 * asks for the datatype of a value, and releases every result.
 *
 *   cc encode_decode.c $(pkg-config --cflags --libs brevmark) -o encode_decode
 */
#include <stdio.h>

#include <brevmark.h>

int main(void) {
    const char *metrics =
        "[{\"name\":\"line1/motor7/temperature\",\"alias\":1,\"datatype\":10,\"value\":21.5},"
        " {\"name\":\"line1/motor7/running\",\"alias\":2,\"datatype\":11,\"value\":true}]";

    size_t len = 0;
    uint8_t *payload = encode_payload_c(1700000000000u, 0, metrics, &len);
    if (payload == NULL) {
        fprintf(stderr, "metrics not accepted\n");
        return 1;
    }
    printf("encoded %zu bytes\n", len);

    char *json = decode_payload_c(payload, len);
    free_payload_bytes(payload, len);
    if (json == NULL) {
        fprintf(stderr, "payload not decoded\n");
        return 1;
    }
    printf("%s\n", json);
    free_json_string(json);

    printf("datatype of 2.5: %u\n", (unsigned)infer_datatype_c("2.5"));
    return 0;
}
