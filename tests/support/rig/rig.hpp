#pragma once

// Test support for the real peers of the rig that CTest's fixtures start once per run
// (scripts/test-ca.sh, scripts/rabbitmq-rig.sh, scripts/postfix-rig.sh): the broker, the
// test CA, an independent AMQP client, Postfix with its Maildir, and running processes.
//
//   auto broker = rig::Broker::FromEnvironment();
//   ASSERT_TRUE(broker) << broker.error().Message();
//   auto vhost = rig::ScopedVhost::Create(*broker, "mytest");
//   rig::Peer peer(*broker, vhost->Name());
//   peer.DeclareQueue("requests", true);
//   peer.Publish("requests", R"({"to":"a@example.com"})");

#include "rig/amqp_url.hpp"
#include "rig/broker.hpp"
#include "rig/env_file.hpp"
#include "rig/peer.hpp"
#include "rig/postfix.hpp"
#include "rig/process.hpp"
#include "rig/rig_dir.hpp"
#include "rig/scoped_vhost.hpp"
#include "rig/test_ca.hpp"
#include "rig/unique_name.hpp"
