# Two stages on Debian 12: build with the toolchain, run on a slim image as a non-root user.
#   docker build -t email-service .
#   docker run --rm --env-file deploy/email-service.env email-service
# With METRICS_ADDR set (e.g. 0.0.0.0:9464, published with -p 9464:9464) the health check
# below probes /healthz; without it the check always passes. Podman keeps HEALTHCHECK only
# in the docker format: podman build --format docker.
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
HEALTHCHECK --interval=30s --timeout=5s --start-period=60s --retries=3 CMD ["/usr/local/bin/email-service-healthcheck"]
ENTRYPOINT ["/usr/local/bin/email-service"]
