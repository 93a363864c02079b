#pragma once

// CseTptManger: the session manager's table of shared transports. Sessions of different
// types that go to one MCS share one command transport (a CseTptPair); the sessions on
// one command transport share data-transport proxies by key and app data type (one
// CseTptPair::DataTptInstance per proxy). The table makes the transports, owns them and
// deletes them when their last session has released them; connecting them is the
// session's business. Everything runs on the thread of the manager's sessions.

#include <cstdint>
#include <list>

#include "dorn/result.h"
#include "dorn/string.h"

class CCmConnectionManager;

namespace _NEWCS_ {

class CMmClientSessionManager;
class CMmCommandTransport;
class CMmDataTransport;
class CMmDataTransportProxy;

// How the table makes, asks and ends its transports, and what the manager asks a proxy.
// The default makes real command transports and real proxies; tests put their own in
// its place.
class CseTptFactory {
public:
    virtual ~CseTptFactory() = default;

    virtual CMmCommandTransport* CreateCmdTpt(CCmConnectionManager* pConnManager,
                                              CMmClientSessionManager* pMgr, uint32_t dwServerType);
    // Local disconnect at once; the object itself is deleted later.
    virtual void DisconnectCmdTpt(CMmCommandTransport* pCmdTpt);
    virtual void DeleteCmdTpt(CMmCommandTransport* pCmdTpt);

    virtual CMmDataTransportProxy* CreateDataTpt(CCmConnectionManager* pConnManager,
                                                 CMmClientSessionManager* pMgr, uint8_t cSessType,
                                                 uint32_t dwAppType, uint32_t dwServerType);
    virtual void DisconnectDataTpt(CMmDataTransportProxy* pDataTpt);
    virtual void DeleteDataTpt(CMmDataTransportProxy* pDataTpt);

    // What the sharing and the manager ask a proxy.
    virtual bool GetForceConnType(CMmDataTransportProxy* pDataTpt, uint32_t& dwConnType);
    virtual bool RebuildProtChanging(CMmDataTransportProxy* pDataTpt);
    virtual bool UdpConnType(CMmDataTransportProxy* pDataTpt);
    virtual bool TcpConnType(CMmDataTransportProxy* pDataTpt);
    virtual void SetEnabledCrcCheck(CMmDataTransportProxy* pDataTpt, CMmDataTransport* pTpt);
    // The new key record of a bind answer (the key, then the IV, each as a text).
    virtual void SetEnabledNewKeyCheck(CMmDataTransportProxy* pDataTpt, const CCmString& strKeyRecord,
                                       CMmDataTransport* pTpt);

    static CseTptFactory& Default();
};

// One entry of GetDataTpt's out list: bNew 1 for a proxy the session must connect.
struct CseDataTptEntry {
    uint32_t bNew = 0;
    CMmDataTransportProxy* pDataTpt = nullptr;
};
using CseDataTptList = std::list<CseDataTptEntry>;

class CseTptPair {
public:
    class DataTptInstance {
    public:
        explicit DataTptInstance(CseTptFactory* pFactory) : m_pFactory(pFactory) {}
        // Ends its proxy: disconnected now, deleted on a later turn of the thread.
        ~DataTptInstance();
        DataTptInstance(const DataTptInstance&) = delete;
        DataTptInstance& operator=(const DataTptInstance&) = delete;

        bool ExistedDataTpt(uint16_t wKey, uint32_t dwSessType, uint32_t dwAppTypeMask) const;
        CMmDataTransportProxy* CreateDataTpt(uint16_t wKey, uint32_t dwSessType, uint32_t dwAppType,
                                             CMmClientSessionManager* pMgr, uint32_t dwServerType);
        // True when the caller was the last user.
        bool ReleaseDataTpt(uint32_t dwSessType);
        // Deletes a proxy nobody has seen connect yet at once.
        void DropUnused();

        uint32_t m_dwSessType = 0;
        uint16_t m_wKey = 0;
        CMmDataTransportProxy* m_pDataTpt = nullptr;  // owned
        uint32_t m_dwRefCount = 0;
        uint32_t m_dwAppType = 0;

    private:
        CseTptFactory* m_pFactory;
    };

    explicit CseTptPair(CseTptFactory* pFactory) : m_pFactory(pFactory) {}
    // Ends the command transport, then every instance.
    ~CseTptPair();
    CseTptPair(const CseTptPair&) = delete;
    CseTptPair& operator=(const CseTptPair&) = delete;

    bool ExistedCmdTpt(const CCmString& strAddr, uint16_t wPort, uint32_t dwSessType) const;
    CMmCommandTransport* CreateCmdTpt(const CCmString& strAddr, uint16_t wPort, uint32_t dwSessType,
                                      CMmClientSessionManager* pMgr, uint32_t dwServerType);
    CmResult GetDataTpt(uint8_t cSessType, uint16_t wKey, uint32_t dwAppTypeMask,
                        CMmClientSessionManager* pMgr, CseDataTptList& lstOut, uint32_t* pConnType,
                        uint32_t dwServerType);
    bool DataTptConsisent(CMmDataTransportProxy* pDataTpt) const;
    bool ReleaseCmdTpt(uint32_t dwSessType);
    void ReleaseDataTpt(const std::list<CMmDataTransportProxy*>& lstDataTpt, uint32_t dwSessType);
    void RelDataTpt(CMmDataTransportProxy* pDataTpt, uint32_t dwSessType);
    void ClearDataTpts();
    bool FindDataTpt(CMmDataTransportProxy* pDataTpt) const;

    uint32_t m_dwSessType = 0;
    CCmString m_strServerAddr;
    uint16_t m_wServerPort = 0;
    CMmCommandTransport* m_pCmdTpt = nullptr;  // owned
    uint32_t m_dwRefCount = 0;
    std::list<DataTptInstance*> m_lstDataTptInst;  // owned

private:
    // Takes back what a failed GetDataTpt had taken.
    void UndoDataTpt(const CseDataTptList& lstTaken, uint32_t dwSessType);

    CseTptFactory* m_pFactory;
};

class CseTptManger {
public:
    CseTptManger() = default;
    ~CseTptManger();
    CseTptManger(const CseTptManger&) = delete;
    CseTptManger& operator=(const CseTptManger&) = delete;

    // Where the transports come from; set before the first transport is taken.
    void SetFactory(CseTptFactory* pFactory) { m_pFactory = pFactory ? pFactory : &CseTptFactory::Default(); }
    CseTptFactory& Factory() const { return *m_pFactory; }

    CMmCommandTransport* GetCmdTpt(uint8_t cSessType, const CCmString& strAddr, uint16_t wPort,
                                   CMmClientSessionManager* pMgr, uint32_t* pCreated, uint32_t dwServerType);
    CmResult GetDataTpt(uint8_t cSessType, CMmCommandTransport* pCmdTpt, uint16_t wKey,
                        uint32_t dwAppTypeMask, CMmClientSessionManager* pMgr, CseDataTptList& lstOut,
                        uint32_t* pConnType, uint32_t dwServerType);
    void ReleaseTptPair(uint8_t cSessType, CMmCommandTransport* pCmdTpt,
                        const std::list<CMmDataTransportProxy*>& lstDataTpt);
    bool DataTptConsisent(CMmCommandTransport* pCmdTpt, CMmDataTransportProxy* pDataTpt) const;
    void ClearTptPairs();
    CMmCommandTransport* find_corresponding_cmd_tpt(CMmDataTransportProxy* pDataTpt) const;
    CMmDataTransportProxy* find_its_data_tpt(CMmCommandTransport* pCmdTpt, uint32_t dwAppType) const;

    const std::list<CseTptPair*>& Pairs() const { return m_lstTptPair; }

private:
    CseTptPair* FindPair(CMmCommandTransport* pCmdTpt) const;

    std::list<CseTptPair*> m_lstTptPair;  // owned
    CseTptFactory* m_pFactory = &CseTptFactory::Default();
};

}  // namespace _NEWCS_
