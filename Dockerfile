# Two stages on Debian 12: build with the toolchain, run on a slim image as a non-root user.
#   docker build -t email-service .
#   docker run --rm --env-file deploy/email-service.env email-service
FROM debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake make libasio-dev libssl-dev ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release \
      -DEMAIL_BUILD_TESTS=OFF -DEMAIL_BUILD_BENCHMARKS=OFF \
 && cmake --build /build -j"$(nproc)" \
 && cmake --install /build --prefix /out

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libssl3 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --no-create-home --shell /usr/sbin/nologin email-service
COPY --from=build /out/bin/ /usr/local/bin/
USER email-service
ENTRYPOINT ["/usr/local/bin/email-service"]
