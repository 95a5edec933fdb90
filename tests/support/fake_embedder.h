// Embedding routes for a FakeHttpServer, in the Voyage form (POST
// /v1/embeddings, data items placed by index) and the Ollama form (POST
// /api/embed, one text or a list). Vectors are deterministic: every word
// adds to one of `dimension` slots chosen by its hash, then the vector is
// scaled to unit length, so texts that share words point the same way. The
// vectors have the length of the model asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace tolvar::fake_http {

std::vector<double> FakeEmbedding(std::string_view text, int dimension);

// The length of the vectors of a model: that of the built-in models, 64 for others.
int FakeDimension(std::string_view model);

// The Voyage route answers 401 unless the bearer key is `voyage_key`.
void ServeEmbeddings(FakeHttpServer& server, std::string voyage_key = "pa-test-key-0000000000");

}  // namespace tolvar::fake_http
