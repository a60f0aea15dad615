/* The C interface from plain C: built against the installed library. */
#include <brevmark.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

int main(void) {
    static const uint8_t expected[] = {0x08, 0xE8, 0x07, 0x18, 0x00};
    size_t n = 99;
    uint8_t *bytes = encode_payload_c(1000, 0, "[]", &n);
    CHECK(bytes != NULL && n == 5 && memcmp(bytes, expected, 5) == 0);
    free_payload_bytes(bytes, n);

    n = 99;
    CHECK(payload_encode_c(1, 1, "{}", &n) == NULL && n == 99);
    CHECK(encode_payload_c(1, 1, "[]", NULL) == NULL);

    CHECK(decode_payload_c(NULL, 10) == NULL);
    static const uint8_t cut[] = {0x12, 0x05};
    CHECK(payload_decode_c(cut, sizeof cut) == NULL);
    char *json = decode_payload_c(expected, 0);
    CHECK(json != NULL && strcmp(json, "{\"timestamp\":null,\"seq\":null,\"metrics\":[]}") == 0);
    free_json_string(json);

    bytes = encode_payload_c(5, 6, "[{\"name\":\"t\",\"datatype\":3,\"value\":-1}]", &n);
    CHECK(bytes != NULL);
    json = decode_payload_c(bytes, n);
    CHECK(json != NULL &&
          strcmp(json, "{\"timestamp\":5,\"seq\":6,\"metrics\":[{\"name\":\"t\",\"alias\":null,\"datatype\":3,"
                       "\"value\":4294967295}]}") == 0);
    free_json_string(json);
    free_payload_bytes(bytes, n);

    CHECK(infer_datatype_c(NULL) == 12);
    CHECK(infer_datatype_c("true") == 11);
    CHECK(infer_datatype_c("not json") == 12);
    free_json_string(NULL);
    free_payload_bytes(NULL, 5);

    if (failures) return 1;
    puts("c_abi_test: ok");
    return 0;
}
